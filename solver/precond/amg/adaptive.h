// Near-null vectors the hierarchy learns from the matrix itself, where
// constants on aggregates cannot stand for the smooth modes of least energy.
#pragma once

#include "kernels/csr.h"
#include "precond/preconditioner.h"

namespace brisvel {

// Whether a paired matrix (paired_unknowns) is the real form of a complex
// one: every 2 x 2 block between pairs is [x -y; y x] to rounding, so that
// multiplying each pair by i, (u, v) -> (-v, u), commutes with it. The
// normal equations of a conformal map are such a matrix.
bool complex_pairs(const CsrMatrix &a);

// A vector of low energy: steps of CG preconditioned by m on A x = 0 from a
// fixed start with a part in every mode. What is left is what m reduces
// slowest, which the hierarchy then learns to represent. Scaled to a largest
// entry of 1; empty when CG breaks down or meets a value not finite.
Vector learn_near_null(const CsrMatrix &a, const Preconditioner &m, int steps);

}  // namespace brisvel
