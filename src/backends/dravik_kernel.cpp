// The run-time compiled Majorana product kernel of `Dravik`.
#include "backends/dravik_kernel.hpp"

#include "backends/dravik_common.hpp"

namespace dravik {

const char* const kMajCudaSource = R"CUDA(
#include <cupy/complex.cuh>

// Products of two Majorana sums, pair by pair: entry i*nb + j is row i of A times row j of B.
// Masks multiply by exclusive or; the sign is (-1)^phi with phi the number of pairs (p, q), p a
// mode of A's monomial and q a mode of B's monomial, q < p.
extern "C" __global__ void maj_product(const unsigned long long* __restrict__ aLo,
                                       const unsigned long long* __restrict__ aHi,
                                       const complex<double>* __restrict__ ca,
                                       const unsigned long long* __restrict__ bLo,
                                       const unsigned long long* __restrict__ bHi,
                                       const complex<double>* __restrict__ cb,
                                       unsigned long long* __restrict__ oLo,
                                       unsigned long long* __restrict__ oHi,
                                       complex<double>* __restrict__ oc,
                                       long long na, long long nb) {
    const long long total = na * nb;
    const long long stride = (long long)gridDim.x * (long long)blockDim.x;
    for (long long idx = (long long)blockIdx.x * (long long)blockDim.x + (long long)threadIdx.x; idx < total;
         idx += stride) {
        const long long i = idx / nb;
        const long long j = idx - i * nb;
        const unsigned long long AL = aLo[i], AH = aHi[i], BL = bLo[j], BH = bHi[j];
        oLo[idx] = AL ^ BL;
        oHi[idx] = AH ^ BH;
        unsigned long long phi = 0ULL;
        // Low word of A: the modes of B's low word below each mode p of A.
        unsigned long long w = AL;
        while (w) {
            const int p = __ffsll((long long)w) - 1;
            w &= w - 1ULL;
            if (p > 0) phi += (unsigned long long)__popcll(BL & ((1ULL << p) - 1ULL));
        }
        // High word of A: every low-word mode of B, and the high-word modes of B below pp.
        w = AH;
        while (w) {
            const int pp = __ffsll((long long)w) - 1;
            w &= w - 1ULL;
            phi += (unsigned long long)__popcll(BL);
            if (pp > 0) phi += (unsigned long long)__popcll(BH & ((1ULL << pp) - 1ULL));
        }
        const double sign = 1.0 - 2.0 * (double)(phi & 1ULL);
        const complex<double> prod = ca[i] * cb[j];
        oc[idx] = complex<double>(prod.real() * sign, prod.imag() * sign);
    }
}
)CUDA";

void kernel_members(MemberMap&) {}

}  // namespace dravik
