// Smoothed aggregation's coarsening: strong connections, aggregates of
// them, and the prolongator from the coarse unknowns to the fine.
#pragma once

#include "kernels/csr.h"

#include <cstdint>
#include <vector>

namespace brisvel {

// Which unknowns form each coarse unknown.
struct Aggregates {
    std::vector<std::int32_t> of;  // each unknown's aggregate, -1 for one left out
    std::int32_t count = 0;
};

// a_ij is strong when |a_ij| >= theta sqrt(|a_ii a_jj|); strong[k] tells
// for each entry k of a (the diagonal is never strong).
std::vector<unsigned char> strong_entries(const CsrMatrix &a, const Vector &diagonal, double theta);

// Greedy aggregation in three passes, in the order of the unknowns:
// an unknown whose strong neighbours are all free starts an aggregate with
// them; an unknown left over joins the aggregate of its strongest
// neighbour that has one; what is still left starts aggregates with its
// free strong neighbours. An unknown with no strong neighbour at all is
// left out: the smoother alone takes care of it.
Aggregates aggregate(const CsrMatrix &a, const std::vector<unsigned char> &strong);

// Whether A's unknowns come in interleaved pairs (2p, 2p+1), as the two
// components of a vector field (a map's u and v, a plane's displacements)
// do: A has an even order, the rows of a pair hold the same columns, and
// those columns are whole pairs.
bool paired_unknowns(const CsrMatrix &a);

// The unknowns each node of a level holds: node p holds start[p] ..
// start[p + 1). A scalar problem's nodes are its unknowns, a paired one's
// its pairs, and a coarse level's the aggregates of the level above, each
// with one unknown for each near-null vector it kept.
struct Nodes {
    std::vector<std::int32_t> start{0};
    std::size_t count() const { return start.size() - 1; }
    bool single() const { return start.back() == static_cast<std::int32_t>(count()); }
};

// Nodes of size nodes each over n unknowns (n a multiple of size).
Nodes nodes_of_size(std::size_t n, std::int32_t size);

// Aggregation of the nodes: node p is strongly connected to q when any
// entry between their unknowns is strong, and all unknowns of a node go to
// its aggregate. With single nodes, aggregate(a, strong) itself.
Aggregates aggregate_nodes(const CsrMatrix &a, const std::vector<unsigned char> &strong,
                           const Nodes &nodes);

// The near-null vectors of a level, k of them, row by row: b[i k + c] is
// vector c at unknown i. On the finest level the constant of each
// component of a node, and what the hierarchy learnt (adaptive.h).
struct NearNull {
    std::size_t k = 1;
    Vector b;
};

// The entries the prolongator's smoothing keeps: those off the diagonal of
// at least fraction times their row's largest. Unlike strength, a row's own
// view: an entry small beside its row's others (a weak direction of
// anisotropy) is dropped, while one that is small only beside the other
// unknown's diagonal (across a jump in the coefficients) is kept, for the
// side of the jump to which it matters.
std::vector<unsigned char> kept_entries(const CsrMatrix &a, double fraction);

// A prolongator and what the level below it starts from.
struct Prolongation {
    CsrMatrix p;
    NearNull coarse;     // the near-null vectors on the coarse unknowns
    Nodes coarse_nodes;  // an aggregate's coarse unknowns form a node
};

// The smoothed prolongator P = (I - omega D_F^-1 A_F) P_0. P_0 is the
// near-null vectors cut to each aggregate and made orthonormal there
// (Gram-Schmidt, twice): Q R, a column of Q for each vector not dependent
// on the ones before it, so that P_0 times the coarse near-null vectors
// (the rows of R) is the fine ones. A_F is the matrix with the entries not
// kept lumped onto the diagonal (row sums kept); omega = 4 / (3 rho), rho
// estimated by power steps on D_F^-1 A_F and at most its largest
// Gershgorin bound. Columns ascending.
Prolongation smoothed_prolongator(const CsrMatrix &a, const std::vector<unsigned char> &kept,
                                  const Aggregates &aggregates, const NearNull &near_null);

}  // namespace brisvel
