// A worker killed with SIGKILL at random moments, again and again: every restart must open a
// readable store holding every update that had returned, and flash never holds a torn copy.
#include "tests/store/storefixture.h"

#include <csignal>
#include <poll.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace storetest;

namespace {

constexpr int kMotes = 4;
constexpr int kRounds = 40;

enum : uint32_t { REPORT_RESTORED = 0, REPORT_DONE = 1 };
struct Report {
    uint32_t kind;
    uint32_t value;
};

void send(int fd, uint32_t kind, uint32_t value) {
    Report r = {kind, value};
    if (write(fd, &r, sizeof r) != (ssize_t)sizeof r) {
        _exit(6);
    }
}

// The worker: restores its motes, reports the last step found, then writes one mote per step
// (all its counters carry the step number) and reports each step once the update returned.
// A backup runs every 256 steps, so kills also land in backup children.
[[noreturn]] void worker(const std::string &persistent, int fd) {
    if (dbSqliteInit(persistent.c_str()) != 0) {
        _exit(2);
    }
    std::unique_ptr<Mote> motes[kMotes];
    uint32_t n = 0;
    for (int i = 0; i < kMotes; ++i) {
        motes[i] = makeMote(0x100 + (uint64_t)i);
        if (dbRestoreMoteEntry(motes[i].get()) != 0) {
            _exit(3);
        }
        const Mote &m = *motes[i];
        bool consistent = m.fcnt_up == m.fcnt_down && m.fcnt_up == m.uplink_count &&
                          (m.fcnt_up == 0 || (int)(m.fcnt_up % kMotes) == i);
        if (!consistent) {
            _exit(5);
        }
        motes[i]->dev_addr = 0x26000100 + (uint32_t)i;
        n = std::max(n, m.fcnt_up);
    }
    send(fd, REPORT_RESTORED, n);
    for (int step = 0; step < 2000000; ++step) {
        ++n;
        Mote *m = motes[n % kMotes].get();
        m->fcnt_up = m->fcnt_down = m->uplink_count = n;
        if (dbUpdateMoteEntry(m) != 0) {
            _exit(4);
        }
        send(fd, REPORT_DONE, n);
        if (n % 256 == 0) {
            dbBackupTimerCb(nullptr);
        }
    }
    _exit(0);
}

bool readReport(int fd, Report *r, int timeoutMs) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && read(fd, r, sizeof *r) == (ssize_t)sizeof *r;
}

class StoreCrash : public StoreTest {};

TEST_F(StoreCrash, KilledWorkerKeepsEveryCompletedUpdate) {
    std::mt19937 rng(std::random_device{}());
    uint32_t acked = 0;
    int restoresSeen = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        uint32_t ackedBefore = acked;
        auto checkRestored = [&](uint32_t value) {
            ++restoresSeen;
            EXPECT_GE(value, ackedBefore) << "a completed update was lost";
            EXPECT_LE(value, ackedBefore + 1);
        };
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setpgid(0, 0);
            close(fds[0]);
            worker(persistent(), fds[1]);
        }
        setpgid(pid, pid);
        close(fds[1]);
        // Every fifth round is killed early, often while the store is still opening.
        bool early = round % 5 == 3;
        if (!early) {
            Report r = {};
            ASSERT_TRUE(readReport(fds[0], &r, 10000)) << "worker did not start";
            ASSERT_EQ(REPORT_RESTORED, r.kind);
            checkRestored(r.value);
            usleep(std::uniform_int_distribution<int>(1000, 30000)(rng));
        } else {
            usleep(std::uniform_int_distribution<int>(0, 3000)(rng));
        }
        kill(-pid, SIGKILL); // the worker and a backup child it may have running
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status))
            << "worker ended by itself, status " << WEXITSTATUS(status);
        Report r;
        while (read(fds[0], &r, sizeof r) == (ssize_t)sizeof r) {
            if (r.kind == REPORT_RESTORED) {
                checkRestored(r.value);
            } else {
                acked = r.value;
            }
        }
        close(fds[0]);
        for (const std::string &copy : {persistent(), persistent() + ".0"}) {
            struct stat st;
            if (stat(copy.c_str(), &st) == 0) {
                EXPECT_TRUE(dbFileUsable(copy.c_str())) << copy;
            }
        }
    }
    EXPECT_GE(restoresSeen, kRounds * 4 / 5);
    EXPECT_GT(acked, 0u);

    // The last restart, in this process.
    ASSERT_EQ(0, open());
    uint32_t last = 0;
    for (int i = 0; i < kMotes; ++i) {
        auto m = makeMote(0x100 + (uint64_t)i);
        ASSERT_EQ(0, dbRestoreMoteEntry(m.get()));
        EXPECT_EQ(m->fcnt_up, m->fcnt_down);
        last = std::max(last, m->fcnt_up);
    }
    EXPECT_GE(last, acked);
    EXPECT_LE(last, acked + 1);
}

} // namespace
