// Strength of connection, greedy aggregation and the smoothed prolongator.
#include "precond/amg/aggregation.h"

#include "kernels/parallel.h"
#include "kernels/vector_ops.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace brisvel {

std::vector<unsigned char> strong_entries(const CsrMatrix &a, const Vector &diagonal,
                                          double theta) {
    std::vector<unsigned char> strong(static_cast<std::size_t>(a.nonzeros()), 0);
    parallel_for(static_cast<std::size_t>(a.rows), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            for (auto k = static_cast<std::size_t>(a.row_ptr[i]);
                 k < static_cast<std::size_t>(a.row_ptr[i + 1]); ++k) {
                const auto j = static_cast<std::size_t>(a.col[k]);
                strong[k] = j != i && std::fabs(a.val[k]) >= theta *
                                                                 std::sqrt(std::fabs(diagonal[i])) *
                                                                 std::sqrt(std::fabs(diagonal[j]));
            }
    });
    return strong;
}

std::vector<unsigned char> kept_entries(const CsrMatrix &a, double fraction) {
    std::vector<unsigned char> kept(static_cast<std::size_t>(a.nonzeros()), 0);
    parallel_for(static_cast<std::size_t>(a.rows), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const auto first = static_cast<std::size_t>(a.row_ptr[i]);
            const auto last = static_cast<std::size_t>(a.row_ptr[i + 1]);
            double largest = 0.0;  // the row's largest entry off the diagonal
            for (std::size_t k = first; k < last; ++k)
                if (static_cast<std::size_t>(a.col[k]) != i)
                    largest = std::max(largest, std::fabs(a.val[k]));
            for (std::size_t k = first; k < last; ++k)
                kept[k] = static_cast<std::size_t>(a.col[k]) != i &&
                          std::fabs(a.val[k]) >= fraction * largest;
        }
    });
    return kept;
}

Aggregates aggregate(const CsrMatrix &a, const std::vector<unsigned char> &strong) {
    const auto n = static_cast<std::size_t>(a.rows);
    constexpr std::int32_t free = -2, left_out = -1;
    Aggregates g;
    g.of.assign(n, free);
    auto entries = [&](std::size_t i) {
        return std::make_pair(static_cast<std::size_t>(a.row_ptr[i]),
                              static_cast<std::size_t>(a.row_ptr[i + 1]));
    };
    // Pass 1: an unknown whose strong neighbours are all free starts an
    // aggregate with them.
    for (std::size_t i = 0; i < n; ++i) {
        if (g.of[i] != free)
            continue;
        const auto [first, last] = entries(i);
        bool any = false, all_free = true;
        for (std::size_t k = first; k < last; ++k)
            if (strong[k]) {
                any = true;
                all_free = all_free && g.of[static_cast<std::size_t>(a.col[k])] == free;
            }
        if (!any) {
            g.of[i] = left_out;
            continue;
        }
        if (!all_free)
            continue;
        g.of[i] = g.count;
        for (std::size_t k = first; k < last; ++k)
            if (strong[k])
                g.of[static_cast<std::size_t>(a.col[k])] = g.count;
        ++g.count;
    }
    // Pass 2: an unknown left over joins the aggregate of its strongest
    // neighbour that has one from pass 1.
    const std::vector<std::int32_t> first_pass = g.of;
    for (std::size_t i = 0; i < n; ++i) {
        if (g.of[i] != free)
            continue;
        const auto [first, last] = entries(i);
        double strongest = 0.0;
        for (std::size_t k = first; k < last; ++k) {
            const std::int32_t to = first_pass[static_cast<std::size_t>(a.col[k])];
            if (strong[k] && to >= 0 && std::fabs(a.val[k]) > strongest) {
                strongest = std::fabs(a.val[k]);
                g.of[i] = to;
            }
        }
    }
    // Pass 3: what is still free starts aggregates with its free strong
    // neighbours.
    for (std::size_t i = 0; i < n; ++i) {
        if (g.of[i] != free)
            continue;
        const auto [first, last] = entries(i);
        g.of[i] = g.count;
        for (std::size_t k = first; k < last; ++k)
            if (strong[k] && g.of[static_cast<std::size_t>(a.col[k])] == free)
                g.of[static_cast<std::size_t>(a.col[k])] = g.count;
        ++g.count;
    }
    return g;
}

bool paired_unknowns(const CsrMatrix &a) {
    const auto n = static_cast<std::size_t>(a.rows);
    if (n < 2 || n % 2 != 0)
        return false;
    for (std::size_t p = 0; p < n; p += 2) {
        const auto first = static_cast<std::size_t>(a.row_ptr[p]);
        const auto middle = static_cast<std::size_t>(a.row_ptr[p + 1]);
        const auto last = static_cast<std::size_t>(a.row_ptr[p + 2]);
        const std::size_t length = middle - first;
        if (last - middle != length || length % 2 != 0)
            return false;
        for (std::size_t k = 0; k < length; k += 2) {
            const std::int32_t j = a.col[first + k];
            if (j % 2 != 0 || a.col[first + k + 1] != j + 1 || a.col[middle + k] != j ||
                a.col[middle + k + 1] != j + 1)
                return false;
        }
    }
    return true;
}

Nodes nodes_of_size(std::size_t n, std::int32_t size) {
    Nodes nodes;
    nodes.start.resize(n / static_cast<std::size_t>(size) + 1);
    for (std::size_t p = 0; p < nodes.start.size(); ++p)
        nodes.start[p] = static_cast<std::int32_t>(p) * size;
    return nodes;
}

Aggregates aggregate_nodes(const CsrMatrix &a, const std::vector<unsigned char> &strong,
                           const Nodes &nodes) {
    if (nodes.single())
        return aggregate(a, strong);
    // The graph of the nodes: an entry for each other node q that a strong
    // entry of node p's rows reaches, valued by the largest such entry
    // (which the second pass of the aggregation compares), columns ascending.
    const std::size_t count = nodes.count();
    const auto n = static_cast<std::size_t>(a.rows);
    std::vector<std::int32_t> node_of(n);
    for (std::size_t p = 0; p < count; ++p)
        for (auto i = static_cast<std::size_t>(nodes.start[p]);
             i < static_cast<std::size_t>(nodes.start[p + 1]); ++i)
            node_of[i] = static_cast<std::int32_t>(p);
    CsrMatrix g;
    g.rows = g.cols = static_cast<std::int32_t>(count);
    g.row_ptr.assign(count + 1, 0);
    std::vector<std::int32_t> slot(count, -1);  // q's place in node p's row, while p is made
    for (std::size_t p = 0; p < count; ++p) {
        const auto row_start = g.col.size();
        for (auto i = static_cast<std::size_t>(nodes.start[p]);
             i < static_cast<std::size_t>(nodes.start[p + 1]); ++i)
            for (auto k = static_cast<std::size_t>(a.row_ptr[i]);
                 k < static_cast<std::size_t>(a.row_ptr[i + 1]); ++k) {
                const std::int32_t q = node_of[static_cast<std::size_t>(a.col[k])];
                if (!strong[k] || q == static_cast<std::int32_t>(p))
                    continue;
                std::int32_t &at = slot[static_cast<std::size_t>(q)];
                if (at < 0) {
                    at = static_cast<std::int32_t>(g.col.size());
                    g.col.push_back(q);
                    g.val.push_back(0.0);
                }
                double &v = g.val[static_cast<std::size_t>(at)];
                v = std::max(v, std::fabs(a.val[k]));
            }
        std::vector<std::pair<std::int32_t, double>> row;
        for (std::size_t e = row_start; e < g.col.size(); ++e) {
            row.emplace_back(g.col[e], g.val[e]);
            slot[static_cast<std::size_t>(g.col[e])] = -1;
        }
        std::sort(row.begin(), row.end());
        for (std::size_t e = 0; e < row.size(); ++e) {
            g.col[row_start + e] = row[e].first;
            g.val[row_start + e] = row[e].second;
        }
        g.row_ptr[p + 1] = static_cast<std::int64_t>(g.col.size());
    }
    const Aggregates of_nodes =
        aggregate(g, std::vector<unsigned char>(static_cast<std::size_t>(g.nonzeros()), 1));
    Aggregates out;
    out.count = of_nodes.count;
    out.of.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        out.of[i] = of_nodes.of[static_cast<std::size_t>(node_of[i])];
    return out;
}

namespace {

// Power steps that estimate the spectral radius of D_F^-1 A_F.
constexpr int radius_steps = 15;

// An estimate of the spectral radius of D_F^-1 A_F, at most bound (the
// largest Gershgorin bound): ||M x_k|| / ||x_k|| after radius_steps power
// steps from a fixed start with a part in every mode. For the symmetric
// matrices smoothed aggregation is meant for it is a lower bound, and much
// nearer than Gershgorin's bound where rows hold many entries of both signs,
// as normal equations do: the smoothing then reaches as far as it should.
double filtered_radius(const CsrMatrix &a, const std::vector<unsigned char> &kept,
                       const Vector &filtered, double bound) {
    const auto n = static_cast<std::size_t>(a.rows);
    if (n == 0 || !(bound > 0.0))
        return bound;
    Vector x(n), y(n);
    for (std::size_t i = 0; i < n; ++i)  // 1 + a fixed scatter in [-0.5, 0.5)
        x[i] = 1.0 + static_cast<double>((i * 2654435761U >> 7) % 1024) / 1024.0 - 0.5;
    double estimate = 0.0;
    for (int step = 0; step < radius_steps; ++step) {
        parallel_for(n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {  // y = D_F^-1 A_F x
                double sum = filtered[i] * x[i];
                for (auto k = static_cast<std::size_t>(a.row_ptr[i]);
                     k < static_cast<std::size_t>(a.row_ptr[i + 1]); ++k)
                    if (kept[k])
                        sum += a.val[k] * x[static_cast<std::size_t>(a.col[k])];
                y[i] = filtered[i] != 0.0 ? sum / filtered[i] : 0.0;
            }
        });
        const double length = norm2(n, x.data()), image = norm2(n, y.data());
        if (!(length > 0.0) || !std::isfinite(image))
            return bound;
        estimate = image / length;
        const double unit = image > 0.0 ? 1.0 / image : 0.0;
        parallel_for(n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                x[i] = y[i] * unit;  // x = y / ||y||
        });
    }
    return estimate > 0.0 ? std::min(estimate, bound) : bound;
}

// A near-null vector is dependent on those before it on an aggregate when
// Gram-Schmidt leaves less than this fraction of its length there.
constexpr double dependent_fraction = 1e-8;

// P_0 = Q on each aggregate, and R: unknown i's row of P_0 holds
// q[i k .. i k + count[i]) at the columns from first[i].
struct Tentative {
    std::vector<std::int32_t> first, count;
    Vector q;
    NearNull coarse;
    Nodes coarse_nodes;
};

Tentative tentative(const Aggregates &aggregates, const NearNull &near_null) {
    const std::size_t n = aggregates.of.size(), k = near_null.k;
    const auto groups = static_cast<std::size_t>(aggregates.count);
    // The members of each aggregate, ascending.
    std::vector<std::int64_t> start(groups + 1, 0);
    for (std::int32_t g : aggregates.of)
        if (g >= 0)
            ++start[static_cast<std::size_t>(g) + 1];
    for (std::size_t g = 0; g < groups; ++g)
        start[g + 1] += start[g];
    std::vector<std::int32_t> member(static_cast<std::size_t>(start[groups]));
    {
        std::vector<std::int64_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            if (aggregates.of[i] >= 0)
                member[static_cast<std::size_t>(
                    next[static_cast<std::size_t>(aggregates.of[i])]++)] =
                    static_cast<std::int32_t>(i);
    }
    Tentative t;
    t.first.assign(n, 0);
    t.count.assign(n, 0);
    t.q.assign(n * k, 0.0);
    std::vector<double> r(groups * k * k, 0.0);  // each aggregate's R, k x k by rows
    std::vector<std::int32_t> kept(groups, 0);
    // Gram-Schmidt, twice, on each aggregate: column c of Q goes into q
    // where its members are, and R's row for it into r.
    const std::size_t blocks = (groups + block_size - 1) / block_size;
    for_blocks(blocks, team_size(groups), [&](std::size_t b) {
        for (std::size_t g = b * block_size; g < std::min(groups, (b + 1) * block_size); ++g) {
            const auto from = static_cast<std::size_t>(start[g]);
            const auto to = static_cast<std::size_t>(start[g + 1]);
            double *rg = r.data() + g * k * k;
            std::size_t columns = 0;
            auto at = [&](std::size_t m, std::size_t c) -> double & {
                return t.q[static_cast<std::size_t>(member[m]) * k + c];
            };
            for (std::size_t c = 0; c < k; ++c) {
                double length = 0.0;
                for (std::size_t m = from; m < to; ++m) {
                    const double v = near_null.b[static_cast<std::size_t>(member[m]) * k + c];
                    at(m, columns) = v;  // the candidate, made orthogonal in place
                    length += v * v;
                }
                if (!(length > 0.0))
                    continue;
                for (int pass = 0; pass < 2; ++pass)
                    for (std::size_t j = 0; j < columns; ++j) {
                        double dot = 0.0;  // q_j . v
                        for (std::size_t m = from; m < to; ++m)
                            dot += at(m, j) * at(m, columns);
                        for (std::size_t m = from; m < to; ++m)
                            at(m, columns) -= dot * at(m, j);  // v -= (q_j . v) q_j
                        rg[j * k + c] += dot;
                    }
                double left = 0.0;
                for (std::size_t m = from; m < to; ++m)
                    left += at(m, columns) * at(m, columns);
                if (!(left > dependent_fraction * dependent_fraction * length)) {
                    for (std::size_t m = from; m < to; ++m)
                        at(m, columns) = 0.0;  // dependent: the columns before stand for it
                    continue;
                }
                const double norm = std::sqrt(left);
                for (std::size_t m = from; m < to; ++m)
                    at(m, columns) /= norm;  // q = v / ||v||
                rg[columns * k + c] = norm;
                ++columns;
            }
            kept[g] = static_cast<std::int32_t>(columns);
        }
    });
    // The coarse unknowns of each aggregate, one for each column it kept.
    t.coarse_nodes.start.assign(groups + 1, 0);
    for (std::size_t g = 0; g < groups; ++g)
        t.coarse_nodes.start[g + 1] = t.coarse_nodes.start[g] + kept[g];
    const auto coarse = static_cast<std::size_t>(t.coarse_nodes.start[groups]);
    t.coarse.k = k;
    t.coarse.b.assign(coarse * k, 0.0);
    for (std::size_t g = 0; g < groups; ++g) {
        const auto first = static_cast<std::size_t>(t.coarse_nodes.start[g]);
        for (std::size_t row = 0; row < static_cast<std::size_t>(kept[g]); ++row)
            for (std::size_t c = 0; c < k; ++c)
                t.coarse.b[(first + row) * k + c] = r[g * k * k + row * k + c];
        for (auto m = static_cast<std::size_t>(start[g]);
             m < static_cast<std::size_t>(start[g + 1]); ++m) {
            t.first[static_cast<std::size_t>(member[m])] = t.coarse_nodes.start[g];
            t.count[static_cast<std::size_t>(member[m])] = kept[g];
        }
    }
    return t;
}

}  // namespace

Prolongation smoothed_prolongator(const CsrMatrix &a, const std::vector<unsigned char> &kept,
                                  const Aggregates &aggregates, const NearNull &near_null) {
    const auto n = static_cast<std::size_t>(a.rows);
    const std::size_t width = near_null.k;
    Tentative p0 = tentative(aggregates, near_null);
    // The filtered diagonal d_F, and omega from the largest Gershgorin bound
    // (a maximum: the same on any team).
    Vector filtered(n);
    std::vector<double> rho_of_block((n + block_size - 1) / block_size, 0.0);
    std::size_t longest = 0;
    for (std::size_t i = 0; i < n; ++i)
        longest = std::max(longest, static_cast<std::size_t>(a.row_ptr[i + 1] - a.row_ptr[i]));
    for_blocks(rho_of_block.size(), team_size(n), [&](std::size_t b) {
        double rho = 0.0;
        for (std::size_t i = b * block_size; i < std::min(n, (b + 1) * block_size); ++i) {
            double d = 0.0, off = 0.0;
            for (auto k = static_cast<std::size_t>(a.row_ptr[i]);
                 k < static_cast<std::size_t>(a.row_ptr[i + 1]); ++k) {
                if (!kept[k])
                    d += a.val[k];  // the diagonal, with the entries dropped lumped in
                else
                    off += std::fabs(a.val[k]);
            }
            filtered[i] = d;
            if (d != 0.0)
                rho = std::max(rho, 1.0 + off / std::fabs(d));
        }
        rho_of_block[b] = rho;
    });
    const double bound = *std::max_element(rho_of_block.begin(), rho_of_block.end());
    const double rho = filtered_radius(a, kept, filtered, bound);
    const double omega = rho > 0.0 ? 4.0 / (3.0 * rho) : 0.0;
    // Row i of P: P_0's row i, less omega / d_F,i times sum_j a_F,ij times
    // P_0's row j; columns ascending, each column's terms added in the order
    // of the row's entries (P_0's zeros skipped).
    struct Term {
        std::int32_t col;
        double val;
    };
    auto row_of = [&](std::size_t i, Term *terms) {
        std::size_t count = 0;
        auto add = [&](std::int32_t g, double v) {
            std::size_t t = 0;
            while (t < count && terms[t].col < g)
                ++t;
            if (t < count && terms[t].col == g) {
                terms[t].val += v;
                return;
            }
            for (std::size_t u = count; u > t; --u)
                terms[u] = terms[u - 1];
            terms[t] = Term{g, v};
            ++count;
        };
        auto add_row = [&](std::size_t j, double factor) {  // factor times P_0's row j
            for (std::size_t c = 0; c < static_cast<std::size_t>(p0.count[j]); ++c) {
                const double q = p0.q[j * width + c];
                if (q != 0.0)
                    add(p0.first[j] + static_cast<std::int32_t>(c), factor * q);
            }
        };
        const double scale = filtered[i] != 0.0 ? omega / filtered[i] : 0.0;
        const double own = 1.0 - scale * filtered[i];
        for (std::size_t c = 0; c < static_cast<std::size_t>(p0.count[i]); ++c) {
            const double q = p0.q[i * width + c];
            if (q != 0.0)
                add(p0.first[i] + static_cast<std::int32_t>(c), q * own);
        }
        for (auto k = static_cast<std::size_t>(a.row_ptr[i]);
             k < static_cast<std::size_t>(a.row_ptr[i + 1]); ++k)
            if (kept[k])
                add_row(static_cast<std::size_t>(a.col[k]), -scale * a.val[k]);
        std::size_t nonzero = 0;
        for (std::size_t t = 0; t < count; ++t)
            if (terms[t].val != 0.0)
                terms[nonzero++] = terms[t];
        return nonzero;
    };
    CsrMatrix p;
    p.rows = a.rows;
    p.cols = p0.coarse_nodes.start.back();
    p.row_ptr.assign(n + 1, 0);
    const std::size_t blocks = (n + block_size - 1) / block_size;
    const int team = team_size(n);
    std::vector<std::vector<Term>> scratch(static_cast<std::size_t>(team),
                                           std::vector<Term>((longest + 1) * width));
    for_blocks(blocks, team, [&](std::size_t b) {
        Term *terms = scratch[thread_index()].data();
        for (std::size_t i = b * block_size; i < std::min(n, (b + 1) * block_size); ++i)
            p.row_ptr[i + 1] = static_cast<std::int64_t>(row_of(i, terms));
    });
    for (std::size_t i = 0; i < n; ++i)
        p.row_ptr[i + 1] += p.row_ptr[i];
    p.col.resize(static_cast<std::size_t>(p.row_ptr[n]));
    p.val.resize(static_cast<std::size_t>(p.row_ptr[n]));
    for_blocks(blocks, team, [&](std::size_t b) {
        Term *terms = scratch[thread_index()].data();
        for (std::size_t i = b * block_size; i < std::min(n, (b + 1) * block_size); ++i) {
            const std::size_t count = row_of(i, terms);
            const auto first = static_cast<std::size_t>(p.row_ptr[i]);
            for (std::size_t t = 0; t < count; ++t) {
                p.col[first + t] = terms[t].col;
                p.val[first + t] = terms[t].val;
            }
        }
    });
    return {std::move(p), std::move(p0.coarse), std::move(p0.coarse_nodes)};
}

}  // namespace brisvel
