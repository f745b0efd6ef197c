// The journal's flash writer: the only thread besides the event loop. It takes what was queued
// within a short interval, writes it in one go at the end of the intact records, syncs it once
// and tells the loop through the eventfd. It never logs: results travel back with the jobs.
#include "store/dbJournalInternal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace {

int writeAllAt(int fd, const char *data, size_t length, off_t offset) {
    while (length > 0) {
        ssize_t n = pwrite(fd, data, length, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0 ? EIO : errno;
        }
        data += n;
        length -= (size_t)n;
        offset += n;
    }
    return 0;
}

int appendBatch(DbJournalWriter *w, const std::string &bytes, int fail) {
    if (fail) {
        return fail;
    }
    w->writes++;
    int rc = writeAllAt(w->fd, bytes.data(), bytes.size(), w->length);
    if (rc == 0) {
        w->syncs++;
        if (fdatasync(w->fd) != 0) {
            rc = errno;
        }
    }
    if (rc != 0) {
        // A torn tail would hide every record appended after it: cut it off again.
        if (ftruncate(w->fd, w->length) != 0) {
            (void)0; // the next append writes over it at the same offset
        }
        return rc;
    }
    w->length += (off_t)bytes.size();
    return 0;
}

// The new file takes the old one's place only once it is complete on flash.
int compactFile(DbJournalWriter *w, const std::string &bytes, int fail) {
    if (fail) {
        return fail;
    }
    std::string tmp = w->path + ".tmp";
    UniqueFd fd(open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return errno;
    }
    fchmod(fd.get(), 0600);
    w->writes++;
    int rc = writeAllAt(fd.get(), bytes.data(), bytes.size(), 0);
    if (rc == 0) {
        w->syncs++;
        if (fsync(fd.get()) != 0) {
            rc = errno;
        }
    }
    if (rc == 0 && rename(tmp.c_str(), w->path.c_str()) != 0) {
        rc = errno;
    }
    if (rc != 0) {
        unlink(tmp.c_str());
        return rc;
    }
    dbSyncParentDir(w->path);
    close(w->fd);
    w->fd = fd.release();
    w->length = (off_t)bytes.size();
    return 0;
}

void notifyLoop(DbJournalWriter *w) {
    uint64_t one = 1;
    while (write(w->notifyFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void run(DbJournalWriter *w) {
    std::unique_lock<std::mutex> lock(w->mutex);
    for (;;) {
        w->wake.wait(lock, [w] { return w->stop || !w->todo.empty(); });
        if (w->todo.empty()) {
            return; // stopping, nothing left
        }
        if (!w->stop && w->gatherMs > 0) {
            // Whatever else comes within the interval goes in the same write.
            w->wake.wait_for(lock, std::chrono::milliseconds(w->gatherMs), [w] { return w->stop; });
        }
        std::vector<DbJournalJob> batch;
        if (w->todo.front().compact) {
            batch.push_back(std::move(w->todo.front()));
            w->todo.pop_front();
        } else {
            while (!w->todo.empty() && !w->todo.front().compact) {
                batch.push_back(std::move(w->todo.front()));
                w->todo.pop_front();
            }
        }
        const int fail = w->failErrno;
        lock.unlock();
        int rc;
        if (batch.front().compact) {
            rc = compactFile(w, batch.front().bytes, fail);
        } else {
            std::string all;
            for (const DbJournalJob &job : batch) {
                all += job.bytes;
            }
            rc = appendBatch(w, all, fail);
        }
        lock.lock();
        for (DbJournalJob &job : batch) {
            job.result = rc;
            job.bytes.clear();
            w->done.push_back(std::move(job));
        }
        notifyLoop(w);
    }
}

} // namespace

int dbJournalWriterStart(DbJournalWriter *w) {
    w->thread = std::thread(run, w);
    return 0;
}

void dbJournalWriterStop(DbJournalWriter *w) {
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->stop = true;
    }
    w->wake.notify_all();
    if (w->thread.joinable()) {
        w->thread.join();
    }
    if (w->fd >= 0) {
        close(w->fd);
        w->fd = -1;
    }
}

void dbJournalWriterPost(DbJournalWriter *w, DbJournalJob job) {
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->todo.push_back(std::move(job));
    }
    w->wake.notify_one();
}

std::deque<DbJournalJob> dbJournalWriterTake(DbJournalWriter *w) {
    std::lock_guard<std::mutex> lock(w->mutex);
    std::deque<DbJournalJob> out;
    out.swap(w->done);
    return out;
}
