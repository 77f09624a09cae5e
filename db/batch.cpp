// A batch's steps over its record set's rows, and the order they must come in.
#include "db/batch.h"

#include "db/record_set_state.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace db {

Batch::Batch(detail::RecordsetState& state, std::size_t rows, RowLock lock) noexcept
    : state_(&state), rows_(rows), lock_(lock)
{
    state.batch = this;
}

Batch::Batch(Batch&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), step_(std::exchange(other.step_, Step::Ended)),
      rows_(other.rows_), lock_(other.lock_), saved_(other.saved_)
{
    if (state_)
        state_->batch = this;
}

Batch::~Batch() { Rollback(); }

std::size_t Batch::Rows() const noexcept { return rows_; }

void Batch::end(Step step) noexcept
{
    step_ = step;
    if (state_)
        state_->batch = nullptr;
    state_ = nullptr;
}

detail::RecordsetState& Batch::require(bool allowed, const char* misuse) const
{
    // Not a DbError: the database said nothing, the caller broke the batch's order.
    if (!allowed || !state_)
        throw std::logic_error(std::string("Batch misused: ") + misuse);
    return *state_;
}

std::size_t Batch::Change(const RowChange& change)
{
    detail::RecordsetState& st = require(step_ == Step::Locked && lock_ == RowLock::ForChange,
                                         "Change comes once, first, and only on rows locked for a change.");
    const auto held = st.open();
    step_ = Step::Changed;
    st.change = change;
    const std::size_t changed = st.changeLeading(*held, st.matched);
    // The rows are locked and matched when read: a change that did not take was the database's
    // refusal, not another user's doing.
    if (changed == 0) {
        const std::size_t first = st.batchFirst;
        st.endBatch(false);
        end(Step::Ended);
        st.rows->throwRefused(first);
    }
    st.changed = changed;
    st.showChanged(changed);
    st.loadBatchRow();
    if (changed < st.matched) {
        st.stoppedShort = true;
        st.stopRefused = true;
    }
    st.done = changed;
    return changed;
}

void Batch::Keep(std::size_t count)
{
    detail::RecordsetState& st = require(step_ != Step::Committed && step_ != Step::Ended && state_
                                             && count <= state_->done,
                                         "Keep comes before Commit and keeps no more rows than were treated.");
    const auto held = st.open();
    step_ = Step::Kept;
    if (st.changed > count) {
        try {
            if (st.changedWithRead) {
                // The change was the rows' lock, and nothing but the whole transaction undoes it:
                // the rows kept are changed again, each of them as it was the first time or none.
                held->rollback();
                st.changed = 0;
                held->begin();
                if (count > 0) {
                    const std::optional<detail::KeyedRows::Rows> again =
                        st.rows->changeReturning(st.batchFirst, count, st.change);
                    if (!again || !std::equal(again->begin(), again->end(), st.batchRows.begin()))
                        throw DbError("The database changed rows differently when they were changed again.");
                }
            } else {
                held->undoToMark();
                st.changed = 0;
                // Under the batch's lock nothing changed the rows meanwhile, so they change as they did.
                if (count > 0 && st.changeLeading(*held, count) != count)
                    throw DbError("The database changed rows differently when they were changed again.");
            }
        } catch (...) {
            // Half undone is nothing to save.
            st.endBatch(false);
            end(Step::Ended);
            throw;
        }
        st.changed = count;
    }
    st.done = count;
    st.stoppedShort = false;  // the caller stops on its own failure, not the row's
}

void Batch::Commit()
{
    detail::RecordsetState& st =
        require(step_ != Step::Committed && step_ != Step::Ended, "Commit comes once, while the batch is under way.");
    const auto held = st.open();
    try {
        held->commit();
    } catch (...) {
        st.endBatch(false);
        end(Step::Ended);
        throw;
    }
    const bool stoppedShort = st.stoppedShort;
    saved_ = st.done;
    st.batchFirst += st.done;
    st.endBatch(true);
    end(Step::Committed);
    if (stoppedShort)
        st.throwStop(st.batchFirst, st.stopRefused);
}

void Batch::Rollback() noexcept
{
    if (!state_)
        return;
    state_->endBatch(false);
    end(Step::Ended);
}

} // namespace db
