/*
 * Carries sound from decoders to device sources through queues of two reusable blocks. A worker
 * steps each DecodingTask, which takes free blocks, decodes into them and submits them; the
 * playing side takes the filled ones and returns them once played. The queue's flag bits tie the
 * two sides together: 1 means the stream has ended, 2 that the task is done with the queue, and 4
 * tells the task to close its stream. When 2 and 4 are both set the queue resets itself and goes
 * back to the pool. The Streams_ functions own one pool and one manager, and workers must be gone
 * before queues are deleted.
 */
#include "QBAL/src/AudioStreamQueue.h"

#include <algorithm>
#include <chrono>

// ---- buffer queue ------------------------------------------------------------------

StreamBufferQueue::StreamBufferQueue(BufferQueuePool* pool) : m_pool(pool)
{
    // Both blocks share one allocation, the second starting kBlockBytes in. If it fails they get
    // null memory and size 0.
    m_memory = static_cast<uint8_t*>(QBAL_Alloc(2 * kBlockBytes));
    qbalGenBuffers(2, m_buffers);
    Audio_CheckALError("Generating buffers", "BufferQueue", "BufferQueue", __LINE__);
    // The free list keeps pointers to the elements, so m_blocks must not reallocate while it is
    // filled.
    m_blocks.reserve(2);
    for (int i = 0; i < 2; ++i) {
        m_blocks.emplace_back(m_memory ? m_memory + i * kBlockBytes : nullptr, m_memory ? kBlockBytes : 0, m_buffers[i]);
        m_free.Push(&m_blocks.back());
    }
}

StreamBufferQueue::~StreamBufferQueue()
{
    qbalDeleteBuffers(2, m_buffers);
    Audio_CheckALError("Deleting buffers", "BufferQueue", "~BufferQueue", __LINE__);
    QBAL_Free(m_memory);
}

PcmBlock* StreamBufferQueue::TakeFree()
{
    QBALLock lock(m_mutex);
    // 6 is bits 2 and 4: once either side is done, no more blocks are handed out. A null result is
    // also what ends the decode loop in DecodingTask::Step.
    if (m_flags.load() & 6) return nullptr;
    return m_free.Pop();
}

void StreamBufferQueue::Submit(PcmBlock* block)
{
    if (!block) return;
    QBALLock lock(m_mutex);
    // A flag may have been set while the block was being decoded outside the lock; its sound is
    // then dropped and the block is free again.
    if (m_flags.load() & 6) {
        block->Reset();
        m_free.Push(block);
        return;
    }
    m_filled.Push(block);
    // A copy of the list's count that GetFlags can read without the lock.
    m_filledCount.store(m_filled.count);
}

void StreamBufferQueue::GiveBack(PcmBlock* block)
{
    if (!block) return;
    // The block is in neither list at this point, so it can be reset before locking.
    block->Reset();
    QBALLock lock(m_mutex);
    m_free.Push(block);
}

void StreamBufferQueue::SetFlags(uint32_t bits)
{
    // With 4 already set, SetFlags(2) gives now = 6 and before = 4, which completes the pair. From
    // then on another voice may acquire the queue, so the caller must not touch it again.
    const uint32_t now = m_flags.fetch_or(bits) | bits;
    const uint32_t before = now & ~bits;
    // Only the call that completes the pair hands the queue back.
    if ((now & 6) == 6 && (before & 6) != 6) {
        Reset();
        if (m_pool) m_pool->MakeAvailable(this);
    }
}

void StreamBufferQueue::NameBuffers(const char* name)
{
    for (uint32_t b : m_buffers) qbalBufferSetName(b, name);
}

PcmBlock* StreamBufferQueue::TakeFilled()
{
    QBALLock lock(m_mutex);
    PcmBlock* b = m_filled.Pop();
    m_filledCount.store(m_filled.count);
    return b;
}

void StreamBufferQueue::ReturnPlayed(uint32_t bufferId)
{
    // The set of blocks is fixed after construction, so the search needs no lock. Id 0 and unknown
    // ids match nothing and are ignored.
    for (PcmBlock& b : m_blocks)
        if (b.BufferId() == bufferId && bufferId != 0) {
            b.Reset();
            QBALLock lock(m_mutex);
            m_free.Push(&b);
            return;
        }
}

// Drops sound that is decoded but not yet taken. Blocks now being decoded or played are in neither
// list and come back by their own route.
void StreamBufferQueue::Rewind()
{
    QBALLock lock(m_mutex);
    while (PcmBlock* b = m_filled.Pop()) {
        b->Reset();
        m_free.Push(b);
    }
    m_filledCount.store(0);
}

uint32_t StreamBufferQueue::GetFlags()
{
    uint32_t f = m_flags.load();
    // The end is hidden while filled blocks wait: with bit 1 set and one block filled this returns
    // 0 for that bit, and 1 after TakeFilled has removed the block.
    if ((f & 1) && m_filledCount.load() > 0) f &= ~1u;
    return f;
}

void StreamBufferQueue::Reset()
{
    QBALLock lock(m_mutex);
    // Clearing both lists and pushing from m_blocks puts each block in the free list exactly once,
    // wherever it was. Nobody may still hold a block, or it would be handed out twice.
    m_free.Clear();
    m_filled.Clear();
    m_filledCount.store(0);
    for (PcmBlock& b : m_blocks) {
        b.Reset();
        m_free.Push(&b);
    }
    m_flags.exchange(0);
}

size_t StreamBufferQueue::FreeCount()
{
    QBALLock lock(m_mutex);
    return m_free.count;
}

size_t StreamBufferQueue::FilledCount()
{
    QBALLock lock(m_mutex);
    return m_filled.count;
}

// ---- pool --------------------------------------------------------------------------

BufferQueuePool::BufferQueuePool(size_t count)
{
    m_queues.reserve(count);
    m_available.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        m_queues.push_back(new StreamBufferQueue(this));
        m_available.push_back(m_queues.back());
    }
}

BufferQueuePool::~BufferQueuePool()
{
    for (StreamBufferQueue* q : m_queues) delete q;
}

// Hands out the queue that has been available longest, and makes a new one when none is left, so
// the pool can grow past its initial count.
StreamBufferQueue* BufferQueuePool::Acquire()
{
    StreamBufferQueue* made = nullptr;
    {
        QBALLock lock(m_mutex);
        if (!m_available.empty()) {
            StreamBufferQueue* q = m_available.front();
            m_available.erase(m_available.begin());
            return q;
        }
    }
    // A queue makes device buffers (the context lock): not under the pool's.
    made = new StreamBufferQueue(this);
    QBALLock lock(m_mutex);
    m_queues.push_back(made);
    // Room for it in the available list, so handing it back never allocates.
    m_available.reserve(m_queues.size());
    return made;
}

void BufferQueuePool::MakeAvailable(StreamBufferQueue* queue)
{
    QBALLock lock(m_mutex);
    // A queue listed twice could be given to two voices at once.
    if (std::find(m_available.begin(), m_available.end(), queue) == m_available.end()) m_available.push_back(queue);
}

// Workers must be stopped first, as Streams_SetVoiceCount does, because their tasks keep plain
// pointers to the queues deleted or reset here.
void BufferQueuePool::Resize(size_t count)
{
    std::vector<StreamBufferQueue*> doomed;
    size_t have;
    {
        QBALLock lock(m_mutex);
        // Emptied first so that no doomed queue stays listed; the survivors are listed again at
        // the end.
        m_available.clear();
        while (m_queues.size() > count) {
            doomed.push_back(m_queues.back());
            m_queues.pop_back();
        }
        have = m_queues.size();
    }
    for (StreamBufferQueue* q : doomed) delete q;
    std::vector<StreamBufferQueue*> made;
    for (size_t i = have; i < count; ++i) made.push_back(new StreamBufferQueue(this));
    QBALLock lock(m_mutex);
    for (StreamBufferQueue* q : made) m_queues.push_back(q);
    m_available.reserve(m_queues.size());
    // Nobody holds a queue at a voice-count change; each starts afresh.
    for (StreamBufferQueue* q : m_queues) {
        q->Reset();
        m_available.push_back(q);
    }
}

size_t BufferQueuePool::Count()
{
    QBALLock lock(m_mutex);
    return m_queues.size();
}

size_t BufferQueuePool::AvailableCount()
{
    QBALLock lock(m_mutex);
    return m_available.size();
}

// Gives 20 for 20 voices, 32 for 40, 32 for 64 and 64 for 128. The flat stretch from 33 to 63
// joins the two rules without a drop; negative counts give 0.
size_t BufferQueuePool::QueuesForVoices(int32_t voices)
{
    if (voices >= 64) return size_t(voices / 2);
    if (voices <= 32) return size_t(std::max(voices, 0));
    return 32;
}

// ---- decoding tasks ------------------------------------------------------------------

DecodingTask::DecodingTask(std::unique_ptr<CompressedAudioStream> stream, StreamBufferQueue* queue,
                           uint32_t instanceId, uint32_t source, std::shared_ptr<void> hold)
    : m_hold(std::move(hold)), m_stream(std::move(stream)), m_queue(queue), m_instanceId(instanceId), m_source(source)
{
}

void DecodingTask::Start()
{
    // Opening may complete after Open returns, so CheckOpen polls the stream's state on each pass.
    m_state = Opening;
    m_stream->Open();
}

void DecodingTask::CheckOpen()
{
    const int32_t s = m_stream->GetState();
    if (s == CompressedAudioStream::Ready || s == CompressedAudioStream::Ended) {
        m_state = Streaming;
    } else if (s == CompressedAudioStream::Failed) {
        // Bit 2 gives up the task's side, so the queue can return to the pool once bit 4 is set
        // too.
        m_queue->SetFlags(2);
        m_state = FailedState;
    }
}

void DecodingTask::Apply(const DecodingTaskMessage& m)
{
    switch (m.kind) {
    case DecodingTaskMessage::LoopState: m_stream->SetLoopState(m.value != 0); break;
    case DecodingTaskMessage::LoopStart: m_stream->SetLoopStart(m.value); break;
    case DecodingTaskMessage::LoopEnd: m_stream->SetLoopEnd(m.value); break;
    case DecodingTaskMessage::Seek: m_stream->Seek(m.value); break;
    case DecodingTaskMessage::Stop: m_stream->Close(); break;
    default: break;
    }
}

void DecodingTask::Step()
{
    // Messages wait, in order, until the stream is ready. A Seek may bring an ended stream back;
    // if a Stop closes it, the loop ends and later messages stay unapplied.
    while (!m_messages.empty() && m_stream->IsReady()) {
        const DecodingTaskMessage m = m_messages.front();
        m_messages.pop_front();
        Apply(m);
    }
    // The playing side is done with the queue. Once the stream is closed, the Closed case sets bit
    // 2, which completes the pair.
    if (m_stream->IsReady() && (m_queue->RawFlags() & 4)) m_stream->Close();
    switch (m_stream->GetState()) {
    case CompressedAudioStream::Closed:
        m_queue->SetFlags(2);
        m_state = Finished;
        break;
    case CompressedAudioStream::Ready:
        // After a seek or a loop change an ended stream may be ready again, which makes an earlier
        // end flag stale.
        m_queue->ClearEndFlag();
        // Runs until both blocks are in use or the stream leaves Ready.
        while (PcmBlock* block = m_queue->TakeFree()) {
            m_stream->Decode(*block);
            const int32_t s = m_stream->GetState();
            if (s == CompressedAudioStream::Ready) {
                m_queue->ClearEndFlag();
                m_queue->Submit(block);
                continue;
            }
            if (s == CompressedAudioStream::Ended) {
                // The last block may be partly filled. It is submitted before bit 1 is set, so
                // that GetFlags does not report the end while this block still waits.
                if (block->UsedBytes() > 0) m_queue->Submit(block);
                else m_queue->GiveBack(block);
                m_queue->SetFlags(1);
            } else {
                // The block goes back before bit 2 is set. SetFlags may reset the queue and free
                // both blocks, and a later GiveBack would then list this one twice.
                m_queue->GiveBack(block);
                m_queue->SetFlags(2);
                m_state = FailedState;
            }
            break;
        }
        break;
    // The task stays in Streaming, so a later Seek can still revive it; it finishes through Stop
    // or bit 4.
    case CompressedAudioStream::Ended: m_queue->SetFlags(1); break;
    case CompressedAudioStream::Failed:
        m_queue->SetFlags(2);
        m_state = FailedState;
        break;
    default: break;
    }
}

// ---- workers -----------------------------------------------------------------------

DecodeWorker::DecodeWorker(DecodingTaskManager* manager) : m_manager(manager) {}

// Joins before the members are destroyed, since the thread walks the task lists.
DecodeWorker::~DecodeWorker() { m_thread.Join(); }

bool DecodeWorker::StartThread() { return m_thread.Start(ThreadMain, this); }

void DecodeWorker::Process()
{
    {
        QBALLock lock(m_mutex);
        // New tasks join the active list before messages are matched, so a message posted right
        // after AddTask finds its task. Messages whose task is no longer active are dropped.
        for (auto& t : m_incoming) m_active.push_back(std::move(t));
        m_incoming.clear();
        for (auto& [id, m] : m_messages)
            for (auto& t : m_active)
                if (t->GetInstanceId() == id) {
                    t->Queue(m);
                    break;
                }
        m_messages.clear();
    }
    // Tasks are only added and removed by this thread or under the lock by
    // the manager's collection of the finished list, so the active list is
    // walked without the lock.
    for (size_t i = 0; i < m_active.size();) {
        DecodingTask* t = m_active[i].get();
        // Separate tests rather than else branches: a task whose stream opens at once goes from
        // New to decoding its first blocks in a single pass.
        if (t->GetState() == DecodingTask::New) t->Start();
        if (t->GetState() == DecodingTask::Opening) t->CheckOpen();
        if (t->GetState() == DecodingTask::Streaming) t->Step();
        if (t->GetState() == DecodingTask::Finished || t->GetState() == DecodingTask::FailedState) {
            // Other threads read the active list under this lock, so changing it needs the lock.
            // The erase moves the next task into place i, hence no increment.
            QBALLock lock(m_mutex);
            m_finished.push_back(std::move(m_active[i]));
            m_active.erase(m_active.begin() + std::ptrdiff_t(i));
            continue;
        }
        ++i;
    }
}

int32_t DecodeWorker::ThreadMain(void* user)
{
    auto* w = static_cast<DecodeWorker*>(user);
    DecodingTaskManager* m = w->m_manager;
    while (!m->m_stopping.load() && !w->m_thread.ShouldStop()) {
        // The deadline counts from the start of the pass, so decoding time is part of the period.
        // A pass that overruns it is followed by the next without a sleep.
        const int64_t start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
        w->Process();
        if (!m->WaitUntil(start + DecodingTaskManager::kPeriodNs)) break;
    }
    return 0;
}

DecodingTaskManager::DecodingTaskManager(int32_t mode) : m_mode(mode) { EnsureWorkers(); }

DecodingTaskManager::~DecodingTaskManager() { DestroyWorkers(); }

bool DecodingTaskManager::WaitUntil(int64_t deadlineNs)
{
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineNs));
    // The predicate covers spurious wakeups and a stop requested before the wait began.
    m_sleep.wait_until(lock, deadline, [this] { return m_stopping.load(); });
    return !m_stopping.load();
}

void DecodingTaskManager::AddTask(std::unique_ptr<DecodingTask> task)
{
    if (!task || m_workers.empty()) return;
    DecodeWorker* best = nullptr;
    size_t bestLoad = 0;
    // Picks the least loaded worker, the first on a tie: loads 2, 1, 1, 3 choose the second.
    // Workers are locked one at a time, so a load may change meanwhile, which affects only the
    // balance.
    for (auto& w : m_workers) {
        QBALLock lock(w->m_mutex);
        const size_t load = w->m_active.size() + w->m_incoming.size();
        if (!best || load < bestLoad) {
            best = w.get();
            bestLoad = load;
        }
    }
    QBALLock lock(best->m_mutex);
    best->m_incoming.push_back(std::move(task));
}

void DecodingTaskManager::PostMessage(uint32_t id, const DecodingTaskMessage& m)
{
    for (auto& w : m_workers) {
        QBALLock lock(w->m_mutex);
        auto has = [id](const std::vector<std::unique_ptr<DecodingTask>>& list) {
            for (auto& t : list)
                if (t->GetInstanceId() == id) return true;
            return false;
        };
        // The message is stored under the same lock as the search, so the task cannot move to the
        // finished list in between.
        if (has(w->m_active) || has(w->m_incoming)) {
            w->m_messages.emplace_back(id, m);
            return;
        }
        if (has(w->m_finished)) {
            QBAL_Log(QBAL_LOG_WARNING,
                     "Warning: Message for sound with id %d was rejected as it has finished and is waiting to "
                     "deinitialise\n",
                     int(id));
            return;
        }
    }
    QBAL_Log(QBAL_LOG_ERROR, "Error: Could not find decoding task for sound with id %d\n", int(id));
}

// Ownership passes to the caller, so finished tasks are destroyed on its thread and not on a
// worker.
std::vector<std::unique_ptr<DecodingTask>> DecodingTaskManager::CollectFinished()
{
    std::vector<std::unique_ptr<DecodingTask>> out;
    for (auto& w : m_workers) {
        QBALLock lock(w->m_mutex);
        for (auto& t : w->m_finished) out.push_back(std::move(t));
        w->m_finished.clear();
    }
    return out;
}

void DecodingTaskManager::DestroyWorkers()
{
    {
        // Setting the flag under the sleep mutex keeps a worker from missing the wakeup between
        // testing the flag and going to sleep.
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_stopping.store(true);
    }
    m_sleep.notify_all();
    // Joins the threads and destroys the tasks they still hold. The flag is cleared only
    // afterwards, so that workers made by EnsureWorkers can run.
    m_workers.clear();
    m_stopping.store(false);
}

void DecodingTaskManager::EnsureWorkers()
{
    while (m_workers.size() < 4) {
        m_workers.push_back(std::make_unique<DecodeWorker>(this));
        if (m_mode == 1 && !m_workers.back()->StartThread())
            QBAL_Log(QBAL_LOG_ERROR, "Error: Failed to start a decode worker thread\n");
    }
}

void DecodingTaskManager::RunOnCallingThread()
{
    // With mode 1 the threads walk their active lists without a lock, so processing here as well
    // would race with them.
    if (m_mode != 0) return;
    for (auto& w : m_workers) w->Process();
}

std::vector<size_t> DecodingTaskManager::Loads()
{
    std::vector<size_t> out;
    for (auto& w : m_workers) {
        QBALLock lock(w->m_mutex);
        out.push_back(w->m_active.size() + w->m_incoming.size());
    }
    return out;
}

// ---- the library's streaming state ---------------------------------------------------

namespace {
BufferQueuePool* g_pool = nullptr;
DecodingTaskManager* g_manager = nullptr;
// Read when Streams_Init makes the manager; a later change has no effect until the manager is made
// again.
bool g_threaded = true;
} // namespace

void Streams_SetThreaded(bool threaded) { g_threaded = threaded; }
BufferQueuePool* Streams_Pool() { return g_pool; }
DecodingTaskManager* Streams_Manager() { return g_manager; }

void Streams_Init()
{
    if (!g_pool) g_pool = new BufferQueuePool(64);
    if (!g_manager) g_manager = new DecodingTaskManager(g_threaded ? 1 : 0);
}

void Streams_Quit()
{
    // Workers first: their tasks hold queues of the pool.
    delete g_manager;
    g_manager = nullptr;
    delete g_pool;
    g_pool = nullptr;
}

bool Streams_StartTask(const StreamTaskSetup& s)
{
    if (!g_pool || !g_manager) return false;
    StreamBufferQueue* queue = g_pool->Acquire();
    queue->NameBuffers(s.assetName);
    std::unique_ptr<CompressedAudioStream> stream;
    // Bytes in memory take precedence over the path; the compressed flag only chooses between the
    // two file streams.
    if (s.data) stream = std::make_unique<VorbisMemoryStream>(s.data, s.size);
    else if (s.compressed) stream = std::make_unique<VorbisFileStream>(s.path);
    else stream = std::make_unique<WavFileStream>(s.path);
    qbalSourcep(s.source, AL_STREAM_QUEUE, queue);
    Audio_CheckALError("Setting source stream queue", "DecodingTask", "DecodingTask", __LINE__);
    auto task = std::make_unique<DecodingTask>(std::move(stream), queue, s.instanceId, s.source, s.hold);
    // Queued before the task reaches a worker, and ahead of any Seek, so the loop settings are in
    // place when the start position is applied.
    task->Queue({DecodingTaskMessage::LoopState, s.loop ? 1.0 : 0.0});
    task->Queue({DecodingTaskMessage::LoopStart, s.loopStart});
    task->Queue({DecodingTaskMessage::LoopEnd, s.loopEnd});
    // Exactly -1.0 asks for the default start: with a default of 2.5, an offset of -1 seeks to 2.5
    // while 0 plays from the beginning.
    if (s.startOffset == -1.0 && s.defaultStart > 0) task->Queue({DecodingTaskMessage::Seek, s.defaultStart});
    else if (s.startOffset > 0) task->Queue({DecodingTaskMessage::Seek, s.startOffset});
    g_manager->AddTask(std::move(task));
    return true;
}

void Streams_PostMessage(uint32_t id, int32_t kind, double value)
{
    if (g_manager) g_manager->PostMessage(id, {kind, value});
}

// Returns the instance id and source of each failed task, for the caller to deal with. Tasks that
// finished normally are just destroyed here.
std::vector<std::pair<uint32_t, uint32_t>> Streams_CollectFinished()
{
    std::vector<std::pair<uint32_t, uint32_t>> failed;
    if (!g_manager) return failed;
    for (auto& t : g_manager->CollectFinished()) {
        if (t->GetState() != DecodingTask::FailedState) continue;
        QBAL_Log(QBAL_LOG_ERROR, "Error: %s", t->GetStreamError().c_str());
        failed.emplace_back(t->GetInstanceId(), t->GetSource());
    }
    return failed;
}

void Streams_SetVoiceCount(int32_t voices)
{
    if (!g_manager || !g_pool) return;
    // Tasks point into the pool, so they go before it is resized; streams still decoding are
    // dropped with them.
    g_manager->DestroyWorkers();
    g_pool->Resize(BufferQueuePool::QueuesForVoices(voices));
    g_manager->EnsureWorkers();
}

void Streams_SubTick()
{
    if (g_manager) g_manager->RunOnCallingThread();
}
