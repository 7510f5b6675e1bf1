// Learning a near-null vector by CG on the homogeneous system.
#include "precond/amg/adaptive.h"

#include "kernels/parallel.h"
#include "kernels/vector_ops.h"

#include <algorithm>
#include <cmath>

namespace brisvel {
namespace {

// A block is complex when its departure from [x -y; y x] is at most this
// fraction of its size (plus a floor from the diagonal, for blocks that are
// only the rounding left of terms that cancel).
constexpr double complex_tolerance = 1e-8;
constexpr double cancelled_floor = 1e-12;

}  // namespace

bool complex_pairs(const CsrMatrix &a) {
    const auto n = static_cast<std::size_t>(a.rows);
    const Vector d = diagonal(a);
    for (std::size_t p = 0; p < n; p += 2) {
        const auto first = static_cast<std::size_t>(a.row_ptr[p]);
        const auto middle = static_cast<std::size_t>(a.row_ptr[p + 1]);
        for (std::size_t k = 0; first + k < middle; k += 2) {
            const auto j = static_cast<std::size_t>(a.col[first + k]);
            const double x1 = a.val[first + k], y1 = a.val[first + k + 1];    // row u: x, -y
            const double y2 = a.val[middle + k], x2 = a.val[middle + k + 1];  // row v: y, x
            const double size =
                std::fabs(x1) + std::fabs(x2) + std::fabs(y1) + std::fabs(y2) +
                cancelled_floor * std::sqrt(std::fabs(d[p])) * std::sqrt(std::fabs(d[j]));
            if (!(std::fabs(x1 - x2) + std::fabs(y1 + y2) <= complex_tolerance * size))
                return false;
        }
    }
    return true;
}

Vector learn_near_null(const CsrMatrix &a, const Preconditioner &m, int steps) {
    const auto n = static_cast<std::size_t>(a.rows);
    Vector x(n), r(n), z(n), p(n), q(n);
    for (std::size_t i = 0; i < n; ++i)  // a fixed scatter in [-1, 1)
        x[i] = static_cast<double>((i * 2654435761U >> 5) % 2048) / 1024.0 - 1.0;
    spmv(a, x.data(), r.data());
    parallel_for(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            r[i] = -r[i];  // r = 0 - A x
    });
    m.apply(r.data(), z.data());
    p = z;
    double rz = dot(n, r.data(), z.data());
    for (int step = 0; step < steps && rz > 0.0; ++step) {
        spmv(a, p.data(), q.data());
        const double pq = dot(n, p.data(), q.data());
        if (!(pq > 0.0) || !std::isfinite(pq))
            break;
        const double alpha = rz / pq;
        axpy(n, alpha, p.data(), x.data());   // x += alpha p
        axpy(n, -alpha, q.data(), r.data());  // r -= alpha A p
        m.apply(r.data(), z.data());
        const double next = dot(n, r.data(), z.data());
        xpby(n, z.data(), next / rz, p.data());  // p = z + beta p
        rz = next;
    }
    if (!all_finite(n, x.data()))
        return Vector();
    double largest = 0.0;
    for (double v : x)
        largest = std::max(largest, std::fabs(v));
    if (!(largest > 0.0))
        return Vector();
    for (double &v : x)
        v /= largest;
    return x;
}

}  // namespace brisvel
