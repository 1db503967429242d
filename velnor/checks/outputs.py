"""Output paths: where a path leads, walked one name at a time as the kernel opens it
(`output_target`, which the driver writes through too), and the refusal of an output that velnor
would not or could not write, or that would replace a file the input reads or the other output."""

import contextlib
import errno
import os
import secrets
import stat
from typing import NamedTuple

from velnor.checks.base import CheckError, shown

OUTPUT_KEYWORDS = ("output", "save_hamiltonian")

# Symbolic links followed in one path before it counts as a loop (the kernel's own bound).
MAX_LINKS = 40
# Folders are opened only to walk through them and to work in; a link met on the way is read and
# checked, never followed blindly.
_FOLDER_FLAGS = getattr(os, "O_PATH", os.O_RDONLY) | os.O_DIRECTORY | os.O_CLOEXEC


class OutputRefused(Exception):
    """An output path that velnor does not write; the message names the path."""


class OutputTarget(NamedTuple):
    """Where an output path leads: the folder the file goes into, open (`fd`) and named with
    every link resolved (`folder`), the file's name in it, and the file as it is now (`st`, the
    file itself, not a link to it; None while there is none)."""

    fd: int
    folder: str
    name: str
    st: os.stat_result = None
    through_link: bool = False  # `name` is a link of /proc (behind /dev/stdout) to an open pipe or device

    @property
    def path(self):
        return os.path.join(self.folder, self.name)

    @property
    def in_place(self):
        """Whether the file is written into (a device such as /dev/null, a FIFO) instead of made or
        replaced as a regular file."""
        return self.st is not None and not stat.S_ISREG(self.st.st_mode) and not stat.S_ISDIR(self.st.st_mode)


def _names_a_folder(path):
    return path.endswith("/") or os.path.basename(path) in (".", "..")


def _may_follow(folder_st, link_st):
    """The kernel's protected-symlink rule, applied whatever the kernel is set to: a link in a
    sticky folder that everybody may write (/tmp) is followed only when it belongs to the caller
    or to the folder's owner, so nobody can plant a link there that makes velnor replace a file
    of the caller's elsewhere."""
    shared = stat.S_ISVTX | stat.S_IWOTH
    return folder_st.st_mode & shared != shared or link_st.st_uid in (os.geteuid(), folder_st.st_uid)


class _Walk:
    """A path walked one name at a time as the kernel opens it: the folder reached so far, open
    (`fd`) and named with every link resolved (`folder`), and the names still to go."""

    def __init__(self, path):
        self.named = shown(path)
        absolute = path.startswith("/")
        self.folder = "/" if absolute else os.getcwd()
        self.fd = os.open("/" if absolute else ".", _FOLDER_FLAGS)
        self.pending = self._names(path)
        self.links = 0

    @staticmethod
    def _names(path):
        return [part for part in path.split("/") if part not in ("", ".")]

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def _enter(self, name, flags=_FOLDER_FLAGS):
        fd = os.open(name, flags, dir_fd=self.fd)
        os.close(self.fd)
        self.fd = fd
        self.folder = "/" if name == "/" else os.path.normpath(os.path.join(self.folder, name))

    def to_the_end(self):
        """(name, st, through_link) of the last name, in the folder reached (see OutputTarget)."""
        while True:
            name = self.pending.pop(0)
            last = not self.pending
            if name == ".." and not last:
                self._enter("..")
                continue
            try:
                st = os.lstat(name, dir_fd=self.fd)
            except FileNotFoundError:
                if not last:
                    raise OutputRefused(f"the folder of {self.named} does not exist "
                                        f"({os.path.join(self.folder, name, *self.pending[:-1])})") from None
                return name, None, False
            if stat.S_ISLNK(st.st_mode):
                reached = self._follow(name, st, last)
                if reached is not None:
                    return name, reached, True
            elif last:
                if stat.S_ISDIR(st.st_mode):
                    raise OutputRefused(f"{self.named} is a folder; name a file")
                return name, st, False
            elif stat.S_ISDIR(st.st_mode):
                self._enter(name, _FOLDER_FLAGS | os.O_NOFOLLOW)
            else:
                raise OutputRefused(f"the folder of {self.named} does not exist "
                                    f"({os.path.join(self.folder, name)} is not a folder)")

    def _follow(self, name, st, last):
        """Go on through the link `name` (`st` the link itself) where the rule allows it.  A last
        link of /proc to an open pipe or socket ("pipe:[...]", behind /dev/stdout) has no path to
        walk: its file, reached by the kernel, is returned; None otherwise."""
        self.links += 1
        if self.links > MAX_LINKS:
            raise OutputRefused(f"{self.named} leads into a loop of links (more than {MAX_LINKS} followed)")
        if not _may_follow(os.fstat(self.fd), st):
            raise OutputRefused(f"{self.named} goes through the link {os.path.join(self.folder, name)}, which "
                                f"another user owns in the shared folder {self.folder} (sticky, writable by "
                                "all); velnor does not follow it, name the file itself")
        target = os.readlink(name, dir_fd=self.fd)
        if last and self.folder.startswith("/proc/") and not target.startswith("/"):
            reached = os.stat(name, dir_fd=self.fd)
            if stat.S_ISREG(reached.st_mode) or stat.S_ISDIR(reached.st_mode):
                raise OutputRefused(f"{self.named} leads to {target}, which is not a file path")
            return reached
        if last and _names_a_folder(target):
            raise OutputRefused(f"{self.named} is a link to a folder ({target}); name a file")
        self.pending[:0] = self._names(target)
        if target.startswith("/"):
            self._enter("/")
        return None


@contextlib.contextmanager
def output_target(path):
    """Walk `path` one name at a time as the kernel opens it, checking every link met on the way
    (`_may_follow`), and yield its OutputTarget.  OutputRefused names the path when it is or names
    a folder, leads into a loop of links or a missing folder, or goes through a link the rule
    refuses.  The file's folder stays open until the block ends: a link swapped into the path in
    the meantime cannot redirect what is done in it."""
    path = os.fspath(path)
    if not path:
        raise OutputRefused("an empty path names no file")
    if _names_a_folder(path):
        if os.path.isdir(path):
            raise OutputRefused(f"{shown(path)} is a folder; name a file")
        end = "/" if path.endswith("/") else os.path.basename(path)
        raise OutputRefused(f"{shown(path)} ends with '{end}' but names no folder; name a file")
    walk = None
    try:
        walk = _Walk(path)
        name, st, through_link = walk.to_the_end()
    except (OSError, ValueError) as exc:  # ValueError: a NUL character in the path
        if walk is not None:
            walk.close()
        raise OutputRefused(f"cannot reach {shown(path)} ({getattr(exc, 'strerror', None) or exc})") from None
    except BaseException:
        if walk is not None:
            walk.close()
        raise
    try:
        yield OutputTarget(walk.fd, walk.folder, name, st, through_link)
    finally:
        walk.close()


def _reached(path, key):
    """(where, the file's stat or None, written in place) of an output path; CheckError when the
    path is refused."""
    try:
        with output_target(path) as target:
            return target.path, target.st, target.in_place
    except OutputRefused as exc:
        raise CheckError(f"{key}: {exc}") from None


def _same_file(where, st, other):
    """Whether the output reached at `where` (`st` its file, None when there is none yet) is the
    file `other` names: the same path once links are resolved, or one inode (a hard link)."""
    if where == os.path.realpath(other):
        return True
    try:
        other_st = os.stat(other)
    except (OSError, ValueError):
        return False
    return st is not None and (st.st_dev, st.st_ino) == (other_st.st_dev, other_st.st_ino)


def check_output_targets(rem, input_path=None, xyz_path=None):
    """Refuse an output that would replace a file the input reads (the input file itself, the XYZ
    file) or the other output, however each is spelled: relative or absolute, through links, by a
    hard link.  A device or a FIFO (/dev/null, say) is written in place and may be named twice."""
    read = [(what, other) for what, other in (("the input file", input_path), ("the XYZ file of $molecule", xyz_path))
            if other]
    earlier = []
    for key in OUTPUT_KEYWORDS:
        path = rem.get(key)
        if not path:
            continue
        path = os.fspath(path)
        where, st, in_place = _reached(path, key)
        if in_place:
            continue
        for what, other in read:
            if _same_file(where, st, other):
                raise CheckError(f"{key}: {shown(path)} is {what}; name another file")
        for other_key, other_where, other_st in earlier:
            if where == other_where or (st is not None and other_st is not None
                                        and (st.st_dev, st.st_ino) == (other_st.st_dev, other_st.st_ino)):
                raise CheckError(f"{other_key} and {key} name the same file {shown(path)}; name two files")
        earlier.append((key, where, st))


def check_output_path(path, key):
    """Refuse an output path that velnor would not or could not write (`output_target`: a folder,
    a loop of links, a missing folder, a link the protected-symlink rule refuses), or whose folder
    it may not write or that takes no new file (`_refuse_a_folder_without_new_files`).  A device or
    a FIFO is written in place and needs no folder; through a link, the folder that counts is its
    target's."""
    try:
        with output_target(path) as target:
            where, st = target.path, target.st
            if target.in_place:
                if not os.access(where, os.W_OK):
                    raise CheckError(f"{key}: {shown(path)} is not writable")
                return
            folder = os.path.dirname(where)
            if not os.access(folder, os.W_OK | os.X_OK):
                raise CheckError(f"{key}: cannot write into the folder of {shown(path)} ({folder})")
            if st is not None and not os.access(where, os.W_OK):
                raise CheckError(f"{key}: {shown(path)} is not writable")
            _refuse_a_folder_without_new_files(target, path, key)
    except OutputRefused as exc:
        raise CheckError(f"{key}: {exc}") from None


def _refuse_a_folder_without_new_files(target, path, key):
    """Refuse an output whose folder (open in `target`) takes no new file: the output is written to
    a new file beside it and renamed into place, and some folders take none whatever the
    permissions say (those of /proc and /sys answer "No such file or directory" even to root).
    Asked by making an empty file there and removing it at once."""
    from velnor import signals

    probe = f".velnor-check.{secrets.token_hex(4)}.tmp"
    with signals.held():  # no signal between the making and the removal
        try:
            fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                         dir_fd=target.fd)
        except OSError as exc:
            # The folder is there (it is open): a missing name here means it makes none.
            why = "it takes no new files" if exc.errno == errno.ENOENT else exc.strerror or str(exc)
            raise CheckError(f"{key}: cannot make a file in {target.folder}, the folder of {shown(path)} "
                             f"({why})") from None
        os.close(fd)
        os.unlink(probe, dir_fd=target.fd)
