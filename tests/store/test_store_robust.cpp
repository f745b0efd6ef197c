// The backup child under a crashing worker: it must not keep the worker's sockets open, or a
// worker restarted while it still copies cannot bind the gateway port again and exits.
#include "tests/store/storefixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using namespace storetest;

namespace {

// "socket:[…]" entries among a process's descriptors.
int socketsOf(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    DIR *d = opendir(dir.c_str());
    int n = 0;
    while (dirent *e = d ? readdir(d) : nullptr) {
        char target[64] = "";
        if (readlink((dir + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("socket:", 0) == 0) {
            ++n;
        }
    }
    if (d) {
        closedir(d);
    }
    return n;
}

class StoreRobust : public StoreTest {};

TEST_F(StoreRobust, BackupChildHoldsNoSocketOfTheWorker) {
    ASSERT_EQ(0, open());
    auto mote = makeMote(1);
    ASSERT_EQ(0, dbUpdateMoteEntry(mote.get()));
    // The worker's gateway port, as the bridge holds it.
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(udp, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_GT(socketsOf(getpid()), 0);

    dbBackupTimerCb(nullptr);
    pid_t child = dbBackupChildGet();
    ASSERT_GT(child, 0);
    // The child pauses before copying; by then it has let go of every socket.
    int held = -1;
    for (int i = 0; i < 50 && held != 0; ++i) {
        usleep(2000);
        held = socketsOf(child);
    }
    EXPECT_EQ(0, held);
    EXPECT_EQ(0, dbBackupWait());
    EXPECT_TRUE(dbFileUsable(persistent().c_str()));
    close(udp);
}

} // namespace
