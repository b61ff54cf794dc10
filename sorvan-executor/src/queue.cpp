/*
 * Gives each worker one deque per priority level and an injector ring for jobs pushed by other
 * threads, with pending_ counting the jobs held in both. The owning worker pushes to and pops from
 * its deques through WorkerQueueOwner; other workers steal single jobs or batches, taking from the
 * deques first and the injector after. Every taker reads pending_ first and leaves at once when it
 * is zero, and each path that adds or removes a job adjusts pending_. Levels are scanned from the
 * highest index down.
 */
#include "sorvan_executor/queue.hpp"

#include "support/fault.hpp"

namespace sorvan_executor::schedule::queue {

namespace {

constexpr std::size_t kLevels = sorvan_core::kPriorityLevels;

}  // namespace

WorkerQueues::WorkerQueues() {
    // The deques are shared so that WorkerQueueOwner can hold the same deques as the thieves.
    for (auto& d : deques_) d = std::make_shared<JobDeque>(kDequeCapacity);
}

// The deques are dropped first, then every injector entry still queued has its record discarded;
// withdrawn cells are skipped by try_pop.
WorkerQueues::~WorkerQueues() {
    for (auto& d : deques_) d.reset();
    while (auto entry = injector_.try_pop()) job::discard_record(entry->record);
}

std::optional<ScheduledJob> WorkerQueues::try_push_external(Priority priority, ScheduledJob job,
                                                            std::uint64_t* position) noexcept {
    const JobRecord record = std::move(job).into_record();
    const auto pos = injector_.try_push(static_cast<std::uint8_t>(priority), record);
    // When the ring is full, the job is rebuilt from its record and handed back, so the caller
    // still owns it.
    if (!pos) return ScheduledJob::from_record(record);
    pending_.fetch_add(1);
    // The ring position is what withdraw needs later to cancel this entry.
    if (position) *position = *pos;
    return std::nullopt;
}

bool WorkerQueues::withdraw(std::uint64_t position) noexcept {
    // pending_ drops only if the entry was marked withdrawn; if a consumer took it first, that
    // consumer's path does the count.
    if (!injector_.withdraw(position)) return false;
    pending_.fetch_sub(1);
    return true;
}

std::optional<ScheduledJob> WorkerQueues::steal_one() {
    if (pending_.load() == 0) return std::nullopt;
    std::optional<JobRecord> got;
    // Stops at the first level that yields a record, so higher-index levels win.
    for (std::size_t p = kLevels; p-- > 0 && !got;) got = deques_[p]->steal();
    if (!got) {
        if (auto entry = injector_.try_pop()) got = entry->record;
    }
    if (!got) return std::nullopt;
    pending_.fetch_sub(1);
    return ScheduledJob::from_record(*got);
}

WorkerQueueOwner::WorkerQueueOwner(std::shared_ptr<WorkerQueues> queues) : queues_(std::move(queues)) {
    deques_ = queues_->deques_;
}

void WorkerQueueOwner::push_record(std::uint8_t priority, const JobRecord& record) {
    // Only priorities 0 to kLevels - 1 have a deque.
    if (priority >= kLevels) support::raise_fault("index out of bounds: job priority above 3");
    deques_[priority]->push(record);
}

void WorkerQueueOwner::push_local(Priority priority, ScheduledJob job) {
    queues_->pending_.fetch_add(1);
    push_record(static_cast<std::uint8_t>(priority), std::move(job).into_record());
}

std::optional<ScheduledJob> WorkerQueueOwner::pop_deques() {
    for (std::size_t p = kLevels; p-- > 0;) {
        if (auto r = deques_[p]->pop()) return ScheduledJob::from_record(*r);
    }
    return std::nullopt;
}

std::optional<ScheduledJob> WorkerQueueOwner::pop_local() {
    WorkerQueues& q = *queues_;
    // Moving entries from the injector into the deques leaves pending_ unchanged, since it counts
    // both places.
    if (q.pending_.load() == 0) return std::nullopt;
    auto job = pop_deques();
    // With the deques empty, every injector entry is moved into the owner's deque for its
    // priority, and the pop is retried.
    if (!job) {
        while (auto entry = q.injector_.try_pop()) push_record(entry->priority, entry->record);
        job = pop_deques();
    }
    if (job) q.pending_.fetch_sub(1);
    return job;
}

std::optional<ScheduledJob> WorkerQueueOwner::steal_batch(WorkerQueues& victim) {
    if (victim.pending_.load() == 0) return std::nullopt;
    std::array<JobRecord, kStealBatch> batch;
    std::array<std::uint8_t, kStealBatch> priorities;
    std::size_t got = 0;
    // A batch comes from one level only: the first, from the top, where the steal returns
    // anything.
    for (std::size_t p = kLevels; p-- > 0 && got == 0;) {
        got = victim.deques_[p]->steal_batch(kStealBatch, [&](const JobRecord& r) {
            priorities[got] = static_cast<std::uint8_t>(p);
            batch[got++] = r;
        });
    }
    if (got == 0) {
        // The injector is used only when no deque gave anything, and gives at most kStealBatch
        // entries.
        while (got < kStealBatch) {
            auto entry = victim.injector_.try_pop();
            if (!entry) break;
            priorities[got] = entry->priority;
            batch[got++] = entry->record;
        }
    }
    if (got == 0) return std::nullopt;
    // Counted here before they become stealable from this worker.
    if (got > 1) queues_->pending_.fetch_add(static_cast<std::int64_t>(got - 1));
    for (std::size_t i = 1; i < got; ++i) push_record(priorities[i], batch[i]);
    victim.pending_.fetch_sub(static_cast<std::int64_t>(got));
    return ScheduledJob::from_record(batch[0]);
}

}  // namespace sorvan_executor::schedule::queue
