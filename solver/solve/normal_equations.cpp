// The normal matrix A'A of a least-squares problem, by a row-by-row sparse product.
#include "kernels/parallel.h"
#include "solve/solve.h"

#include <algorithm>
#include <utility>

namespace brisvel {
namespace {

using Term = std::pair<std::int32_t, double>;  // a column of A'A and one contribution to it

// The rows of A that use each column, in ascending order: A's pattern
// transposed, without its values (4 bytes an entry where a transpose with
// them takes 12).
struct ColumnRows {
    Array<std::int64_t> start;  // column j's rows are row[start[j] .. start[j + 1])
    Array<std::int32_t> row;
};

ColumnRows column_rows(const CsrMatrix &a) {
    ColumnRows t;
    const std::size_t cols = static_cast<std::size_t>(a.cols);
    t.start.assign(cols + 1, 0);
    for (std::int32_t c : a.col)
        ++t.start[static_cast<std::size_t>(c) + 1];  // count the entries of each column
    for (std::size_t j = 0; j < cols; ++j)
        t.start[j + 1] += t.start[j];
    t.row.resize(a.col.size());
    for (std::int32_t i = 0; i < a.rows; ++i) {  // start[j] runs on to where column j + 1 starts
        const auto row = static_cast<std::size_t>(i);
        const auto row_end = static_cast<std::size_t>(a.row_ptr[row + 1]);
        for (auto k = static_cast<std::size_t>(a.row_ptr[row]); k < row_end; ++k)
            t.row[static_cast<std::size_t>(t.start[static_cast<std::size_t>(a.col[k])]++)] = i;
    }
    for (std::size_t j = cols; j > 0; --j)  // and back
        t.start[j] = t.start[j - 1];
    t.start[0] = 0;
    return t;
}

// Row j of A'A gathered in a sparse accumulator: slot[c] is column c's
// place in the row while the row is made, -1 otherwise. Each column's sum
// adds its terms in the order the product meets them (the rows of A that
// use column j, ascending), so the bits depend on A alone. The columns come
// out ascending, with the slots left at -1 again.
class RowAccumulator {
  public:
    explicit RowAccumulator(std::size_t cols) : slot_(cols, -1) {}

    // Row j's entries at columns >= from, values too when asked.
    void gather(const CsrMatrix &a, const ColumnRows &t, std::size_t j, std::int32_t from,
                bool values) {
        terms_.clear();
        const auto column = static_cast<std::int32_t>(j);
        const auto t_end = static_cast<std::size_t>(t.start[j + 1]);
        for (auto k = static_cast<std::size_t>(t.start[j]); k < t_end; ++k) {
            const auto i = static_cast<std::size_t>(t.row[k]);  // row i of A uses column j
            const auto first = static_cast<std::size_t>(a.row_ptr[i]);
            const auto last = static_cast<std::size_t>(a.row_ptr[i + 1]);
            double a_ij = 0.0;
            for (std::size_t l = first; values && l < last; ++l)
                if (a.col[l] == column) {
                    a_ij = a.val[l];
                    break;
                }
            for (std::size_t l = first; l < last; ++l) {
                const std::int32_t c = a.col[l];
                if (c < from)
                    continue;
                const double term = values ? a_ij * a.val[l] : 0.0;  // (A'A)_jc gets a_ij a_ic
                std::int32_t &at = slot_[static_cast<std::size_t>(c)];
                if (at < 0) {
                    at = static_cast<std::int32_t>(terms_.size());
                    terms_.emplace_back(c, 0.0 + term);
                } else {
                    terms_[static_cast<std::size_t>(at)].second += term;
                }
            }
        }
        for (const Term &term : terms_)
            slot_[static_cast<std::size_t>(term.first)] = -1;
        std::sort(terms_.begin(), terms_.end(),
                  [](const Term &x, const Term &y) { return x.first < y.first; });
    }

    const std::vector<Term> &terms() const { return terms_; }

  private:
    std::vector<std::int32_t> slot_;
    std::vector<Term> terms_;
};

}  // namespace

bool normal_matrix_pays(const CsrMatrix &a) {
    double squares = 0.0;  // sum_i len_i^2, at least nnz(A'A)
    for (std::size_t i = 0; i < static_cast<std::size_t>(a.rows); ++i) {
        const auto len = static_cast<double>(a.row_ptr[i + 1] - a.row_ptr[i]);
        squares += len * len;
    }
    const double cols = static_cast<double>(a.cols);
    return std::min(squares, cols * cols) <= 3.0 * static_cast<double>(a.nonzeros());
}

std::int64_t normal_reach(const CsrMatrix &a) {
    std::int64_t reach = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(a.rows); ++i) {
        const auto first = static_cast<std::size_t>(a.row_ptr[i]);
        const auto last = static_cast<std::size_t>(a.row_ptr[i + 1]);
        if (first < last)  // columns ascend: (A'A)_jc is nonzero for the row's first and last
            reach = std::max(reach, std::int64_t{a.col[last - 1]} - a.col[first]);
    }
    return reach;
}

CsrMatrix normal_matrix(const CsrMatrix &a, bool upper) {
    const ColumnRows at = column_rows(a);
    CsrMatrix n;
    n.rows = n.cols = a.cols;
    const std::size_t rows = static_cast<std::size_t>(a.cols);
    n.row_ptr.assign(rows + 1, 0);
    auto from = [upper](std::size_t j) { return upper ? static_cast<std::int32_t>(j) : 0; };
    // First the length of each row, then the rows themselves in place, each
    // thread with its own accumulator.
    const std::size_t blocks = (rows + block_size - 1) / block_size;
    const int team = team_size(rows);
    std::vector<RowAccumulator> accumulators(static_cast<std::size_t>(team), RowAccumulator(rows));
    auto each_row = [&](auto body) {
        for_blocks(blocks, team, [&](std::size_t b) {
            RowAccumulator &row = accumulators[thread_index()];
            for (std::size_t j = b * block_size; j < std::min(rows, (b + 1) * block_size); ++j)
                body(row, j);
        });
    };
    each_row([&](RowAccumulator &row, std::size_t j) {
        row.gather(a, at, j, from(j), false);
        n.row_ptr[j + 1] = static_cast<std::int64_t>(row.terms().size());
    });
    for (std::size_t j = 0; j < rows; ++j)
        n.row_ptr[j + 1] += n.row_ptr[j];
    n.col.resize(static_cast<std::size_t>(n.row_ptr[rows]));
    n.val.resize(n.col.size());
    each_row([&](RowAccumulator &row, std::size_t j) {
        row.gather(a, at, j, from(j), true);
        auto out = static_cast<std::size_t>(n.row_ptr[j]);
        for (const Term &term : row.terms()) {
            n.col[out] = term.first;
            n.val[out++] = term.second;
        }
    });
    return n;
}

}  // namespace brisvel
