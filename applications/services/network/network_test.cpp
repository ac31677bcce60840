/* The network service's hook and the command "netstat", run as the shell runs a command: in
 * its own thread with a pipe as its terminal, against the real stack started by the hook. */
#include "network/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cli/testing/cli_command_run.h"
#include "kelo/core/kernel.h"
#include "kelo/core/record.h"
#include "kelo/core/testing/core_testing.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"
#include "lwip/memp.h"
#include "lwip/netif.h"
#include "lwip/stats.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"

// Stands in for the hardware's random source. The fixed seed 11 gives the same byte sequence from
// each start of the test program, so whatever the stack draws from it repeats from run to run.
// Each byte is the low 8 bits of one generator output.
extern "C" void kelo_hal_random_fill_buf(uint8_t* buffer, size_t length) {
    static std::mt19937 gen(11);
    for(size_t i = 0; i < length; i++) buffer[i] = static_cast<uint8_t>(gen());
}

namespace {

// Compared as part of the whole output, so each space and "\r\n" counts; a change to the command's
// help text has to be made here too.
const std::string kUsage =
    "Usage: netstat [options]\r\n"
    "Print network stack state.\r\n"
    "Options:\r\n"
    "  -c, --continuous    Continuous output mode (refresh every 1s)\r\n"
    "  -s, --stats         Show lwIP buffer statistics\r\n"
    "  -h, --help          Show this help message\r\n";

/* netstat as the shell runs it, with room for a whole table in the pipe. */
class Netstat : public cli_testing::CommandRun {
public:
    explicit Netstat(const char* args) : CommandRun(netstat_cli_command_entry, args, 8192) {}
};

// Collects what the command prints within 5000 ms and then drops the run. It suits invocations
// that end by themselves; the continuous test holds its own Netstat because it has to type into
// the running command.
std::string run_netstat(const char* args) {
    Netstat netstat(args);
    return netstat.read_for(5000);
}

/* The stack runs for the rest of the firmware's life, so these runs keep its memory. */
kelo_test::BootOptions with_stack() {
    kelo_test::BootOptions options;
    options.check_heap = false;
    return options;
}

// No case starts the stack, so the arguments must be settled before the command needs the network.
// "-s --bogus -c" also shows that a valid option ahead of the bad one prints no table: the
// expected output starts with the complaint.
TEST(Netstat, ArgumentsThatShowTheUsage) {
    struct Case {
        const char* args;
        std::string output;
    } cases[] = {
        {"-x", "Unknown argument: -x\r\n" + kUsage},
        {"-s --bogus -c", "Unknown argument: --bogus\r\n" + kUsage},
        {"-h", kUsage},
        {"  --help  ", kUsage},
    };
    for(const Case& c : cases) {
        kelo_test::run_firmware([&] { EXPECT_EQ(run_netstat(c.args), c.output) << c.args; });
    }
}

TEST(Netstat, SaysSoWhenTheStackDoesNotRun) {
    kelo_test::run_firmware([] {
        // The record store exists but "network" was not created in it, so the command has to
        // notice the absence and say so instead of waiting for the record.
        kelo_record_init();
        std::string out = run_netstat("");
        EXPECT_NE(out.find("the IP stack is not running yet"), std::string::npos) << out;
        kelo_record_deinit();
    });
}

TEST(Netstat, ConnectionTableShowsListeningBoundAndUdpBlocks) {
    kelo_test::run_firmware(
        [] {
            kelo_record_init();
            network_on_system_start();
            void* network = kelo_record_open(RECORD_NETWORK);
            network_init_current_thread(network);
            // These are lwIP's raw calls, made from a thread other than lwIP's own, so the lists
            // they change must be held under the core lock.
            LOCK_TCPIP_CORE();
            struct tcp_pcb* listener = tcp_new();
            ASSERT_EQ(tcp_bind(listener, IP_ADDR_ANY, 5540), ERR_OK);
            // tcp_listen frees the block it is given and returns a smaller one, so the old pointer
            // must be replaced; the later tcp_close needs the new one.
            listener = tcp_listen(listener);
            struct tcp_pcb* bound = tcp_new();
            ASSERT_EQ(tcp_bind(bound, IP_ADDR_ANY, 4000), ERR_OK);
            struct udp_pcb* udp = udp_new();
            ASSERT_EQ(udp_bind(udp, IP_ADDR_ANY, 5550), ERR_OK);
            // Released before the command runs: it has its own thread, and this one waits for its
            // output, so a lock still held here could block it from reading the stack.
            UNLOCK_TCPIP_CORE();

            // The whole output is compared, which also fixes the order: listening, then bound,
            // then UDP blocks. A TCP block that is bound but not connected reads CLOSED, and a UDP
            // row has no state. "\033[0K" erases the rest of the terminal line, so a shorter row
            // leaves no remains of an older one.
            EXPECT_EQ(run_netstat(""),
                "Proto  Recv-Q Send-Q Local Address          Foreign Address        State\033[0K\r\n"
                "TCP    0      0      *:5540                 *:*                    LISTEN\033[0K\r\n"
                "TCP    0      0      *:4000                 *:*                    CLOSED\033[0K\r\n"
                "UDP    0      0      *:5550                 *:*                   \033[0K\r\n");

            LOCK_TCPIP_CORE();
            tcp_close(listener);
            tcp_close(bound);
            udp_remove(udp);
            UNLOCK_TCPIP_CORE();
            network_deinit_current_thread(network);
            kelo_record_close(RECORD_NETWORK);
        },
        with_stack());
}

/* An interface that hands every packet it sends back to the stack as received, until it is
 * cut: both ends of a TCP connection live in this one stack. */
struct LoopInterface {
    struct netif netif = {};
    // Set under the core lock by the test; from then on sent packets vanish.
    bool cut = false;

    // netif->state leads back to the object because add() passes `this` to netif_add. A cut line
    // still reports ERR_OK: TCP takes the segment as sent and keeps it queued as unacknowledged,
    // which is the state the Send-Q column is tested with.
    static err_t output(struct netif* netif, struct pbuf* p, const ip6_addr_t*) {
        LoopInterface* self = static_cast<LoopInterface*>(netif->state);
        if(self->cut) return ERR_OK;
        // The sender keeps `p`, since TCP may have to send it again, while the input side takes
        // over the buffer it receives. The two therefore need separate buffers; PBUF_RAM makes the
        // copy one contiguous piece of the chain's total length.
        struct pbuf* copy = pbuf_alloc(PBUF_RAW, p->tot_len, PBUF_RAM);
        if(!copy) return ERR_MEM;
        pbuf_copy(copy, p);
        // tcpip_input queues the packet for lwIP's thread, so sending does not re-enter the stack.
        // If it refuses, the copy still belongs to this function and is freed here; the packet
        // then counts as lost on the way, which TCP repairs by retransmission.
        if(netif->input(copy, netif) != ERR_OK) pbuf_free(copy);
        return ERR_OK;
    }
    // Called back by netif_add. Setting output_ip6 directly to output() leaves out any link layer,
    // so no neighbour address has to be resolved before a packet can go.
    static err_t init(struct netif* netif) {
        netif->name[0] = 'l';
        netif->name[1] = 'o';
        netif->output_ip6 = output;
        netif->mtu = 1500;
        return ERR_OK;
    }
    /* Under the core lock. */
    void add(const ip_addr_t* address) {
        // Links this object's netif into lwIP's list, so the object must stay in place until
        // netif_remove.
        netif_add(&netif, this, init, tcpip_input);
        netif_ip6_addr_set(&netif, 0, ip_2_ip6(address));
        // Set to preferred by hand to skip duplicate address detection; a tentative address could
        // not yet serve as the source or destination of the connection.
        netif_ip6_addr_set_state(&netif, 0, IP6_ADDR_PREFERRED);
        netif_set_up(&netif);
        netif_set_link_up(&netif);
    }
};

/* The lines of a table, without their "\r\n". */
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    // Text after the last "\r\n" is dropped: "a\r\nb\r\nc" gives "a" and "b".
    for(size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

/* The server's end takes no data: what arrives stays with the connection, unread. */
err_t refuse_data(void*, struct tcp_pcb*, struct pbuf*, err_t) {
    // Any error but ERR_ABRT makes lwIP keep the buffer as refused data and offer it again later,
    // so it must not be freed here. As tcp_recved is not called either, the bytes stay counted
    // against the receive window.
    return ERR_MEM;
}

// `arg` is the address of the test's `server` pointer, set on the listener with tcp_arg. The
// callback runs in lwIP's thread; returning an error would make lwIP abort the new connection.
err_t accept_connection(void* arg, struct tcp_pcb* pcb, err_t err) {
    if(err != ERR_OK || !pcb) return ERR_VAL;
    *static_cast<struct tcp_pcb**>(arg) = pcb;
    tcp_recv(pcb, refuse_data);
    // Keeps the connection counted in the listener's backlog, which is where the listener's Recv-Q
    // of 1 comes from.
    tcp_backlog_delayed(pcb);  // as a netconn does until the application takes the connection
    return ERR_OK;
}

TEST(Netstat, EstablishedConnectionShowsItsPeerAndBothQueues) {
    kelo_test::run_firmware(
        [] {
            kelo_record_init();
            network_on_system_start();
            ip_addr_t address;
            ASSERT_TRUE(ipaddr_aton("fd00::1", &address));
            // Lives on this thread's stack while lwIP links to it, hence the netif_remove before
            // the body ends.
            LoopInterface loop;
            struct tcp_pcb* server = nullptr;
            LOCK_TCPIP_CORE();
            loop.add(&address);
            struct tcp_pcb* listener = tcp_new_ip_type(IPADDR_TYPE_V6);
            ASSERT_EQ(tcp_bind(listener, IP_ANY_TYPE, 5540), ERR_OK);
            listener = tcp_listen(listener);
            tcp_arg(listener, &server);
            // tcp_accept takes effect only on a block in the LISTEN state, so it has to follow
            // tcp_listen.
            tcp_accept(listener, accept_connection);
            struct tcp_pcb* client = tcp_new_ip_type(IPADDR_TYPE_V6);
            // A fixed local port makes the expected rows predictable; otherwise tcp_connect would
            // pick one.
            ASSERT_EQ(tcp_bind(client, IP_ANY_TYPE, 49152), ERR_OK);
            // Only sends the SYN. The rest of the handshake runs in lwIP's thread, which needs the
            // core lock, so the lock is released and time allowed before `server` is checked.
            ASSERT_EQ(tcp_connect(client, &address, 5540, nullptr), ERR_OK);
            UNLOCK_TCPIP_CORE();
            kelo_delay_ms(100);
            ASSERT_NE(server, nullptr) << "the connection was accepted";

            /* 100 bytes reach the server, which leaves them unread; then the line is cut and 300
             * more wait for an acknowledgement that does not come */
            const std::string data(300, 'x');
            LOCK_TCPIP_CORE();
            ASSERT_EQ(tcp_write(client, data.data(), 100, TCP_WRITE_FLAG_COPY), ERR_OK);
            tcp_output(client);
            UNLOCK_TCPIP_CORE();
            // Without this wait the first 100 bytes could still be unacknowledged when the line is
            // cut, and the client's Send-Q would read 400 instead of 300.
            kelo_delay_ms(600);  // the delayed acknowledgement goes out within 500 ms
            LOCK_TCPIP_CORE();
            // Cut before the write, in the same hold of the lock, so none of the 300 bytes can
            // reach the server and its Recv-Q stays at 100.
            loop.cut = true;
            ASSERT_EQ(tcp_write(client, data.data(), 300, TCP_WRITE_FLAG_COPY), ERR_OK);
            tcp_output(client);
            UNLOCK_TCPIP_CORE();

            /* the active list is lwIP's own order, which puts the block last served first */
            std::vector<std::string> rows = lines_of(run_netstat(""));
            // An assertion, not an expectation, because the lines below index rows 0 to 3.
            ASSERT_EQ(rows.size(), 4u);
            EXPECT_EQ(rows[0], "Proto  Recv-Q Send-Q Local Address          Foreign Address        State\033[0K");
            EXPECT_EQ(rows[1], "TCP    1      0      *:5540                 *:*                    LISTEN\033[0K")
                << "the listener: one connection waiting to be taken";
            // Sorts just the two established rows. They first differ in Recv-Q, where "0" comes
            // before "100", so the client is row 2 and the server row 3.
            std::sort(rows.begin() + 2, rows.end());
            EXPECT_EQ(rows[2], "TCP    0      300    FD00::1:49152          FD00::1:5540           ESTABLISHED\033[0K")
                << "the client: 300 bytes sent and not acknowledged";
            EXPECT_EQ(rows[3], "TCP    100    0      FD00::1:5540           FD00::1:49152          ESTABLISHED\033[0K")
                << "the server: 100 bytes received and not taken";

            LOCK_TCPIP_CORE();
            // With the line cut, a closing handshake could not complete, so both ends are aborted,
            // which frees them at once. This comes before netif_remove, while their interface
            // still exists.
            tcp_abort(server);
            tcp_abort(client);
            tcp_close(listener);
            netif_remove(&loop.netif);
            UNLOCK_TCPIP_CORE();
        },
        with_stack());
}

TEST(Netstat, PoolTableHasEveryPoolAndNoDivisionByAnEmptyPool) {
    kelo_test::run_firmware(
        [] {
            kelo_record_init();
            network_on_system_start();
            /* A pool that reports no room shows 0 % whatever it claims to use. */
            LOCK_TCPIP_CORE();
            // Edits the pool's live counters to get a total of 0 with 1 in use, the case in which
            // used / total would divide by zero. The row must then show 1, 0 and 0 %.
            memp_pools[MEMP_RAW_PCB]->stats->avail = 0;
            memp_pools[MEMP_RAW_PCB]->stats->used = 1;
            UNLOCK_TCPIP_CORE();
            std::string out = run_netstat("-s");
            // rfind with position 0 matches only at the very start, so nothing may precede the
            // header.
            EXPECT_EQ(out.rfind("Pool                   Used  Total Watermark Errors  %Util\033[0K\r\n", 0), 0u) << out;
            EXPECT_NE(out.find("RAW_PCB                   1      0         0      0      0\033[0K\r\n"), std::string::npos)
                << out;
            EXPECT_NE(out.find("PBUF_POOL                 0     12         0      0      0\033[0K\r\n"), std::string::npos)
                << out;
            size_t rows = 0;
            // Counts line ends, one per row, stepping over both characters of each.
            for(size_t at = 0; (at = out.find("\r\n", at)) != std::string::npos; at += 2) rows++;
            EXPECT_EQ(rows, 17u) << "a header and 16 pools";
        },
        with_stack());
}

TEST(Netstat, ContinuousStatsRefreshEverySecondInPlaceUntilCtrlC) {
    kelo_test::run_firmware(
        [] {
            kelo_record_init();
            network_on_system_start();
            Netstat netstat("-s -c");
            // The 2500 ms window takes in the frames at 0, 1000 and 2000 ms and ends well before
            // the one at 3000 ms, so small delays do not change the count.
            std::string out = netstat.read_for(2500);
            EXPECT_FALSE(netstat.finished());
            size_t frames = 0;
            // Each frame begins by moving the cursor to row 1, column 1, so counting that sequence
            // counts the frames.
            for(size_t at = 0; (at = out.find("\033[1;1H", at)) != std::string::npos; at++) frames++;
            EXPECT_EQ(frames, 3u) << "at 0, 1000 and 2000 ms";
            EXPECT_NE(out.find("PBUF_POOL"), std::string::npos);
            // The last frame ends by erasing from the cursor to the end of the screen, which
            // removes what a longer earlier frame left below.
            EXPECT_EQ(out.substr(out.size() - 4), "\033[0J");
            netstat.type("\x03");
            // Longer than one refresh period, so the command gets to see the Ctrl-C even if it
            // looks for input only between frames.
            netstat.read_for(1500);
            EXPECT_TRUE(netstat.finished());
        },
        with_stack());
}

// Needs no running stack, as the call just writes the two characters. They have no terminator,
// hence the explicit length of 2.
TEST(Network, InterfaceNames) {
    kelo_test::run_firmware([] {
        struct netif netif = {};
        network_netif_assign_name(&netif, 0);
        EXPECT_EQ(std::string(netif.name, 2), "WL");
        network_netif_assign_name(&netif, 1);
        EXPECT_EQ(std::string(netif.name, 2), "EX");
    });
}

using NetworkDeathTest = ::testing::Test;

// Index 2 is the first past the two-entry name table. The marker is checked by address, so a
// pointer to any other object fails, whatever it holds.
TEST_F(NetworkDeathTest, MisuseIsACheckFailure) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          struct netif netif = {};
                          network_netif_assign_name(&netif, 2);
                      }),
                      "\\[CRASH\\]\\[Test\\] no interface name of that index");
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          int other = 0;
                          network_init_current_thread(&other);
                      }),
                      "\\[CRASH\\]\\[Test\\] not the network record");
}

}  // namespace
