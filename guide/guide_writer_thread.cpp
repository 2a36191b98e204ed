/*
 * Passes items between two threads by whole batches, so the lock is taken per batch and not per
 * item. The caller fills `_filling` without a lock, `hand_over` queues it, and `run` stores it
 * with the mutex released. One condition variable announces work, free room and completion alike,
 * hence notify_all throughout. A failure travels back through `_error`.
 */
#include "guide/guide_writer_thread.h"

#include "guide/guide_writer.h"

namespace orvalis {

GuideWriterThread::GuideWriterThread(GuideWriter &writer)
    : _writer(writer), _thread([this] { run(); })
{
    _filling.reserve(BATCH);
}

GuideWriterThread::~GuideWriterThread()
{
    {
        // A batch already being stored is still finished, and the join waits for it.
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
        _waiting.clear();
    }
    _changed.notify_all();
    _thread.join();
}

void GuideWriterThread::rethrow()
{
    // Kept: every later call fails the same way.
    if (_error)
        std::rethrow_exception(_error);
}

void GuideWriterThread::hand_over()
{
    if (_filling.empty())
        return;
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // The error also ends the wait, so a caller facing a full queue learns of a failure.
        _changed.wait(lock, [this] { return _waiting.size() < MAX_WAITING || _error; });
        rethrow();
        _waiting.push_back(std::move(_filling));
    }
    _changed.notify_all();
    _filling = std::vector<Item>();
    _filling.reserve(BATCH);
}

void GuideWriterThread::add_channel(GuideChannel &&channel)
{
    _filling.emplace_back(std::move(channel));
    if (_filling.size() >= BATCH)
        hand_over();
}

void GuideWriterThread::add_programme(GuideProgramme &&programme)
{
    _filling.emplace_back(std::move(programme));
    if (_filling.size() >= BATCH)
        hand_over();
}

void GuideWriterThread::drain()
{
    hand_over();
    std::unique_lock<std::mutex> lock(_mutex);
    // An empty queue is not enough: the last batch leaves it before it is stored, and `_storing`
    // covers that time.
    _changed.wait(lock, [this] { return (_waiting.empty() && !_storing) || _error; });
    rethrow();
}

void GuideWriterThread::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _changed.wait(lock, [this] { return !_waiting.empty() || _stopping; });
        if (_stopping)
            return;
        std::vector<Item> batch = std::move(_waiting.front());
        _waiting.pop_front();
        // After a failure the rest is dropped: the reading stops at the
        // caller's next hand-over.
        if (_error)
            continue;
        _storing = true;
        // Storing runs unlocked so the caller can queue more; the notice tells it that a place
        // came free.
        lock.unlock();
        _changed.notify_all();
        std::exception_ptr failed;
        // Nothing thrown may leave the thread: it goes to the caller.
        try {
            for (Item &item : batch) {
                if (auto *programme = std::get_if<GuideProgramme>(&item))
                    _writer.add_programme(std::move(*programme));
                else
                    _writer.add_channel(std::move(std::get<GuideChannel>(item)));
            }
        } catch (...) {
            failed = std::current_exception();
        }
        batch.clear();
        lock.lock();
        _storing = false;
        if (failed)
            _error = failed;
        _changed.notify_all();
    }
}

} // namespace orvalis
