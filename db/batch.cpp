// A batch's steps over its record set's rows, and the order they must come in.
#include "db/batch.h"

#include "db/record_set_state.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace db {

Batch::Batch(detail::RecordsetState& state, RowLock lock) noexcept
    : state_(&state), lock_(lock), first_(state.batchFirst)
{
    state.batch = this;
}

Batch::Batch(std::unique_ptr<detail::RecordsetState> own) noexcept : Batch(*own, RowLock::ForReading)
{
    own_ = std::move(own);
}

Batch::Batch(Batch&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), step_(std::exchange(other.step_, Step::Ended)),
      rows_(other.rows_), lock_(other.lock_), saved_(other.saved_), first_(other.first_),
      read_(std::move(other.read_)), matched_(other.matched_), done_(other.done_),
      stoppedShort_(other.stoppedShort_), stopRefused_(other.stopRefused_), change_(std::move(other.change_)),
      changed_(other.changed_), changedWithRead_(other.changedWithRead_), own_(std::move(other.own_))
{
    if (state_)
        state_->batch = this;
}

Batch::~Batch() { Rollback(); }

std::size_t Batch::Rows() const noexcept { return rows_; }

void Batch::end(Step step) noexcept
{
    step_ = step;
    if (state_) {
        if (const auto e = state_->engine.lock(); e && step != Step::Committed)
            e->rollback();
        state_->batch = nullptr;
        state_->rowLoaded = false;
        state_->position = state_->batchFirst;
    }
    state_ = nullptr;
    read_.clear();
}

detail::RecordsetState& Batch::require(bool allowed, const char* misuse) const
{
    // Not a DbError: the database said nothing, the caller broke the batch's order.
    if (!allowed || !state_)
        throw std::logic_error(std::string("Batch misused: ") + misuse);
    return *state_;
}

const std::vector<Value>* Batch::row(std::size_t index) const noexcept
{
    if (index < first_ || index >= first_ + matched_)
        return nullptr;
    return &*read_[index - first_];
}

void Batch::throwStop(std::size_t index) const
{
    if (stopRefused_)
        state_->rows->throwRefused(index);
    state_->rows->throwVanished(index);
}

void Batch::lock(detail::Engine& engine, std::size_t count)
{
    detail::RecordsetState& st = *state_;
    read_ = st.rows->readLocked(first_, count, lock_);
    matched_ = 0;
    while (matched_ < count && read_[matched_])
        ++matched_;
    stopRefused_ = matched_ < count && st.rows->lockRefused(first_ + matched_);
    if (matched_ == 0)
        throwStop(first_);
    engine.mark();
    rows_ = done_ = matched_;
    stoppedShort_ = matched_ < count;
    st.position = first_;
    st.loadBatchRow();
}

void Batch::changedWithRead(ReadRows rows)
{
    read_ = std::move(rows);
    changedWithRead_ = true;
    rows_ = matched_ = changed_ = done_ = read_.size();
    step_ = Step::Changed;
    state_->position = first_;
    state_->loadBatchRow();
}

std::size_t Batch::changeLeading(detail::Engine& e, std::size_t count)
{
    while (count > 0) {
        const std::vector<bool> did = state_->rows->changeLocked(first_, count, change_);
        std::size_t leading = 0;
        while (leading < count && did[leading])
            ++leading;
        bool others = false;
        for (std::size_t i = leading; i < count; ++i)
            others = others || did[i];
        if (!others)
            return leading;
        // Rows after a skipped one changed too: back to before the change, and again without them.
        e.undoToMark();
        count = leading;
    }
    return 0;
}

void Batch::showChanged(std::size_t count)
{
    if (change_.remove)
        return;
    const auto& columns = state_->rows->columns();
    for (const auto& [column, value] : change_.set) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (!detail::sameName(columns[c], column))
                continue;
            for (std::size_t i = 0; i < count && i < read_.size(); ++i) {
                if (read_[i])
                    (*read_[i])[c] = value;
            }
        }
    }
}

std::size_t Batch::Change(const RowChange& change)
{
    detail::RecordsetState& st = require(step_ == Step::Locked && lock_ == RowLock::ForChange,
                                         "Change comes once, first, and only on rows locked for a change.");
    const auto held = st.open();
    step_ = Step::Changed;
    change_ = change;
    const std::size_t changed = changeLeading(*held, matched_);
    // The rows are locked and matched when read: a change that did not take was the database's
    // refusal, not another user's doing.
    if (changed == 0) {
        const std::size_t first = first_;
        detail::KeyedRows& rows = *st.rows;
        end(Step::Ended);
        rows.throwRefused(first);
    }
    changed_ = changed;
    showChanged(changed);
    st.loadBatchRow();
    if (changed < matched_) {
        stoppedShort_ = true;
        stopRefused_ = true;
    }
    done_ = changed;
    return changed;
}

void Batch::Keep(std::size_t count)
{
    detail::RecordsetState& st = require(step_ != Step::Committed && step_ != Step::Ended && state_ && count <= done_,
                                         "Keep comes before Commit and keeps no more rows than were treated.");
    const auto held = st.open();
    step_ = Step::Kept;
    if (changed_ > count) {
        try {
            if (changedWithRead_) {
                // The change was the rows' lock, and nothing but the whole transaction undoes it:
                // the rows kept are changed again, each of them as it was the first time or none.
                held->rollback();
                changed_ = 0;
                held->begin();
                if (count > 0) {
                    const std::optional<ReadRows> again = st.rows->changeReturning(first_, count, change_);
                    if (!again || !std::equal(again->begin(), again->end(), read_.begin()))
                        throw DbError("The database changed rows differently when they were changed again.");
                }
            } else {
                held->undoToMark();
                changed_ = 0;
                // Under the batch's lock nothing changed the rows meanwhile, so they change as they did.
                if (count > 0 && changeLeading(*held, count) != count)
                    throw DbError("The database changed rows differently when they were changed again.");
            }
        } catch (...) {
            // Half undone is nothing to save.
            end(Step::Ended);
            throw;
        }
        changed_ = count;
    }
    done_ = count;
    stoppedShort_ = false;  // the caller stops on its own failure, not the row's
}

void Batch::Commit()
{
    detail::RecordsetState& st =
        require(step_ != Step::Committed && step_ != Step::Ended, "Commit comes once, while the batch is under way.");
    const auto held = st.open();
    try {
        held->commit();
    } catch (...) {
        end(Step::Ended);
        throw;
    }
    const bool stoppedShort = stoppedShort_;
    saved_ = done_;
    st.batchFirst += done_;
    const std::size_t next = st.batchFirst;
    // A restore's batch has no rows, and never stops short.
    detail::KeyedRows* rows = st.rows.get();
    const bool refused = stopRefused_;
    end(Step::Committed);
    if (stoppedShort) {
        if (refused)
            rows->throwRefused(next);
        rows->throwVanished(next);
    }
}

void Batch::Rollback() noexcept
{
    if (state_)
        end(Step::Ended);
}

} // namespace db
