#pragma once

// BLAKE2b-512 of a download taken on a worker of its own while the download's thread writes the
// file and takes the store's checksum and the SHA-256: still one pass over the bytes, but a signed
// image costs about what an unsigned one does where a second core is free. The bytes are handed
// over in blocks, at most a few of them queued, so memory stays bounded however fast they come.

#include "Minisign.h"
#include "Threads.h"

#include <QByteArray>
#include <condition_variable>
#include <deque>
#include <mutex>

class SideBlake2b512 {
public:
    SideBlake2b512();
    ~SideBlake2b512();
    SideBlake2b512(const SideBlake2b512 &) = delete;
    SideBlake2b512 &operator=(const SideBlake2b512 &) = delete;

    // Caller's thread; waits only while the worker is maxQueued blocks behind.
    void update(const char *data, qsizetype size);
    // Caller's thread, once after the last update: waits for the worker and gives the 64 bytes.
    QByteArray result();

    static constexpr qsizetype blockBytes = qsizetype(1) << 20;
    static constexpr int maxQueued = 8;

private:
    void handOver();
    void hashBlocks(std::stop_token stop);

    QByteArray m_block; // being filled on the caller's thread
    minisign::Blake2b512 m_hash; // the worker's until it is done
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::deque<QByteArray> m_queue;
    bool m_finished = false; // no more blocks come
    bool m_done = false; // the worker has hashed every block
    threads::Pool m_pool { 1 }; // last: its threads are joined before the rest goes
};
