/*
 * Hashes a byte stream on one worker thread: update() fills blocks, handOver() queues them,
 * hashBlocks() takes them in order, and result() hands over the rest and waits for m_done. One
 * condition variable wakes both sides.
 */
#include "SideDigest.h"

SideBlake2b512::SideBlake2b512()
{
    m_block.reserve(blockBytes);
    m_pool.start([this](std::stop_token stop) { hashBlocks(stop); });
}

SideBlake2b512::~SideBlake2b512()
{
    m_pool.requestStop();
}

void SideBlake2b512::update(const char *data, qsizetype size)
{
    while (size > 0) {
        const qsizetype taken = std::min(size, blockBytes - m_block.size());
        m_block.append(data, taken);
        data += taken;
        size -= taken;
        if (m_block.size() == blockBytes)
            handOver();
    }
}

void SideBlake2b512::handOver()
{
    std::unique_lock lock(m_mutex);
    // m_done ends the wait too: a stopped worker frees no more places.
    m_changed.wait(lock, [&] { return m_queue.size() < size_t(maxQueued) || m_done; });
    m_queue.push_back(std::exchange(m_block, QByteArray()));
    m_block.reserve(blockBytes);
    lock.unlock();
    m_changed.notify_all();
}

QByteArray SideBlake2b512::result()
{
    // After 2.5 MiB, two full blocks have gone and 512 KiB is left here.
    if (!m_block.isEmpty())
        handOver();
    std::unique_lock lock(m_mutex);
    m_finished = true;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_done; });
    return m_hash.result();
}

void SideBlake2b512::hashBlocks(std::stop_token stop)
{
    for (;;) {
        QByteArray block;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, stop, [&] { return !m_queue.empty() || m_finished; });
            if (stop.stop_requested() || m_queue.empty()) {
                m_done = true;
                lock.unlock();
                m_changed.notify_all();
                return;
            }
            block = std::move(m_queue.front());
            m_queue.pop_front();
        }
        m_changed.notify_all();
        // Hashed outside the lock, so the caller can queue meanwhile.
        m_hash.update(block.constData(), block.size());
    }
}
