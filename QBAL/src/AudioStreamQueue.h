// Streamed sounds: the two-block buffer queues that hand PCM from a decode
// worker to a device-layer source, their pool, the decoding tasks and the
// four decode workers that run them.
#pragma once

#include "QBAL/src/AudioStream.h"
#include "QBAL/src/HostServices.h"
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class BufferQueuePool;

// Flags: 1 the stream reached its end, 2 the producer let go, 4 the consumer
// let go. The second let-go resets the queue and hands it back to the pool.
class StreamBufferQueue final : public BufferQueue {
public:
    static constexpr uint32_t kBlockBytes = 16384;

    explicit StreamBufferQueue(BufferQueuePool* pool);
    ~StreamBufferQueue() override;
    StreamBufferQueue(const StreamBufferQueue&) = delete;
    StreamBufferQueue& operator=(const StreamBufferQueue&) = delete;

    // Producer (a decode worker).
    PcmBlock* TakeFree();
    void Submit(PcmBlock* block);
    void GiveBack(PcmBlock* block);
    void ClearEndFlag() { m_flags.fetch_and(~1u); }
    void SetFlags(uint32_t bits) override;
    void NameBuffers(const char* name);

    // Consumer (the source, on the mixer or engine thread).
    PcmBlock* TakeFilled() override;
    void ReturnPlayed(uint32_t bufferId) override;
    void Rewind() override;
    // The end flag reads as set only once no filled block waits: the worker
    // submits its last block before it raises the flag, and a consumer that
    // saw the flag between the two would stop a block early.
    uint32_t GetFlags() override;

    void Reset();
    uint32_t RawFlags() const { return m_flags.load(); }
    size_t FreeCount();
    size_t FilledCount();
    PcmBlock& Block(int i) { return m_blocks[size_t(i)]; }

private:
    // A queue of at most two blocks that never allocates (the mixer thread
    // returns blocks through it).
    struct Ring {
        std::array<PcmBlock*, 2> items {};
        uint32_t head = 0, count = 0;
        void Push(PcmBlock* b)
        {
            if (count < 2) items[(head + count++) % 2] = b;
        }
        PcmBlock* Pop()
        {
            if (count == 0) return nullptr;
            PcmBlock* b = items[head];
            head = (head + 1) % 2;
            --count;
            return b;
        }
        void Clear() { head = count = 0; }
    };

    BufferQueuePool* m_pool;
    uint8_t* m_memory = nullptr;
    std::vector<PcmBlock> m_blocks;
    uint32_t m_buffers[2] = {0, 0};
    Ring m_free, m_filled;
    std::atomic<uint32_t> m_filledCount {0};
    QBALMutex m_mutex;
    std::atomic<uint32_t> m_flags {0};
};

class BufferQueuePool {
public:
    explicit BufferQueuePool(size_t count = 64);
    ~BufferQueuePool();
    StreamBufferQueue* Acquire();
    void Resize(size_t count);
    void MakeAvailable(StreamBufferQueue* queue);
    size_t Count();
    size_t AvailableCount();
    // The queue count for a voice count (the voice-count change).
    static size_t QueuesForVoices(int32_t voices);

private:
    QBALMutex m_mutex;
    std::vector<StreamBufferQueue*> m_queues;
    std::vector<StreamBufferQueue*> m_available; // oldest first
};

struct DecodingTaskMessage {
    enum Kind : int32_t { LoopState = 0, LoopStart = 1, LoopEnd = 2, Seek = 3, Stop = 4 };
    int32_t kind;
    double value;
};

class DecodingTask {
public:
    enum State : int32_t { New = 0, Opening = 1, Streaming = 2, Finished = 3, FailedState = 4 };

    // `hold` is kept until the task is destroyed (after its stream): the
    // owner of the bytes a memory stream reads counts it.
    DecodingTask(std::unique_ptr<CompressedAudioStream> stream, StreamBufferQueue* queue, uint32_t instanceId,
                 uint32_t source, std::shared_ptr<void> hold = nullptr);
    void Start();
    void CheckOpen();
    void Step();
    void Queue(const DecodingTaskMessage& m) { m_messages.push_back(m); }
    int32_t GetState() const { return m_state; }
    uint32_t GetInstanceId() const { return m_instanceId; }
    uint32_t GetSource() const { return m_source; }
    const std::string& GetStreamError() const { return m_stream->ErrorText(); }
    CompressedAudioStream& Stream() { return *m_stream; }
    StreamBufferQueue* Queue() { return m_queue; }

private:
    void Apply(const DecodingTaskMessage& m);
    std::shared_ptr<void> m_hold; // declared first: released after the stream
    std::unique_ptr<CompressedAudioStream> m_stream;
    StreamBufferQueue* m_queue;
    int32_t m_state = New;
    std::deque<DecodingTaskMessage> m_messages;
    uint32_t m_instanceId;
    uint32_t m_source;
};

class DecodingTaskManager;

class DecodeWorker {
public:
    explicit DecodeWorker(DecodingTaskManager* manager);
    ~DecodeWorker();
    void Process();
    bool StartThread();

private:
    friend class DecodingTaskManager;
    static int32_t ThreadMain(void* user);
    DecodingTaskManager* m_manager;
    QBALMutex m_mutex;
    std::vector<std::unique_ptr<DecodingTask>> m_active, m_incoming, m_finished;
    std::deque<std::pair<uint32_t, DecodingTaskMessage>> m_messages;
    QBALThread m_thread;
};

class DecodingTaskManager {
public:
    // Mode 1: one thread per worker; 0: passes run on the calling thread.
    explicit DecodingTaskManager(int32_t mode);
    ~DecodingTaskManager();
    void AddTask(std::unique_ptr<DecodingTask> task);
    void PostMessage(uint32_t instanceId, const DecodingTaskMessage& m);
    std::vector<std::unique_ptr<DecodingTask>> CollectFinished();
    void DestroyWorkers();
    void EnsureWorkers();
    void RunOnCallingThread();
    int32_t Mode() const { return m_mode; }
    // Active plus incoming tasks of each worker (tests).
    std::vector<size_t> Loads();
    // A pass period in nanoseconds.
    static constexpr int64_t kPeriodNs = 16000000;

private:
    friend class DecodeWorker;
    bool WaitUntil(int64_t deadlineNs);
    int32_t m_mode;
    std::vector<std::unique_ptr<DecodeWorker>> m_workers;
    std::mutex m_sleepMutex;
    std::condition_variable m_sleep;
    std::atomic<bool> m_stopping {false};
};

// What a streamed play needs to build its task.
struct StreamTaskSetup {
    const char* assetName = "";
    const uint8_t* data = nullptr; // compressed bytes in memory, or null
    uint64_t size = 0;
    std::shared_ptr<void> hold;    // kept by the task while it may read data
    const char* path = nullptr;    // a file stream's path
    bool compressed = false;       // Ogg Vorbis (else a WAV file)
    uint32_t instanceId = 0;
    uint32_t source = 0;
    bool loop = false;
    double loopStart = 0, loopEnd = 0;
    double startOffset = -1;       // -1: the asset's default
    double defaultStart = 0;
};

// The library's streaming state, made by its start and dropped by its end.
void Streams_Init();
void Streams_Quit();
// Test hook, before the library starts: false runs the workers' passes from
// QBAL_SubTick instead of their threads.
void Streams_SetThreaded(bool threaded);
bool Streams_StartTask(const StreamTaskSetup& setup);
void Streams_PostMessage(uint32_t instanceId, int32_t kind, double value);
// Destroys the finished tasks; the failed ones' errors are logged and their
// (instance, source) pairs returned for stopping.
std::vector<std::pair<uint32_t, uint32_t>> Streams_CollectFinished();
// After every sound stopped: workers joined, pool resized, workers again.
void Streams_SetVoiceCount(int32_t voices);
void Streams_SubTick();
BufferQueuePool* Streams_Pool();
DecodingTaskManager* Streams_Manager();
