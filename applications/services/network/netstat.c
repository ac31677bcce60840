/* The command "netstat": lwIP's TCP and UDP control blocks, or its memory pools, once or
 * refreshed every second in place until Ctrl+C.
 *
 * Both tables are gathered into a string under lwIP's core lock and printed after it is
 * released, so the stack never waits for the terminal. Listening TCP blocks are the smaller
 * struct tcp_pcb_listen and are read as such. */
#include <stdio.h>

#include "cli/cli.h"
#include "cli/cli_args.h"
#include "kelo/core/kernel.h"
#include "kelo/core/record.h"
#include "kelo/core/string.h"
#include "lwip/ip_addr.h"
#include "lwip/memp.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/stats.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "network/network.h"

#define NETSTAT_REFRESH_MS 1000
/* Clears the rest of the line: the table is drawn over the previous one. */
#define NETSTAT_EOL "\033[0K\r\n"

typedef struct {
    bool continuous;
    bool help;
    bool stats;
} NetstatCliArguments;

typedef bool (*NetstatPrinter)(void);

/* Indexed by lwIP's enum tcp_state, so the order must follow that enum: CLOSED is 0, LISTEN 1,
   ESTABLISHED 4 and TIME-WAIT 10. */
static const char* const netstat_cli_connection_state_string_map[] = {
    "CLOSED",    "LISTEN",     "SYN-SENT",   "SYN-RECEIVED", "ESTABLISHED", "FIN-WAIT-1",
    "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING",    "LAST-ACK",     "TIME-WAIT",
};

static const char* netstat_state_name(enum tcp_state state) {
    size_t count = sizeof(netstat_cli_connection_state_string_map) / sizeof(netstat_cli_connection_state_string_map[0]);
    /* A negative value becomes a huge size_t in the cast, so one comparison covers both ends of
       the table. */
    return (size_t)state < count ? netstat_cli_connection_state_string_map[state] : "UNKNOWN";
}

/* "*" for no address, else lwIP's text; then the port, "*" for none. */
static void netstat_format_endpoint(char* out, size_t size, const ip_addr_t* addr, u16_t port) {
    char text[IP6ADDR_STRLEN_MAX];
    /* The address and the port are replaced independently: a server on any address at port 80
       reads "*:80", and a block without a peer reads "*:*". */
    if(!addr || ip_addr_isany(addr)) {
        snprintf(text, sizeof(text), "*");
    } else {
        ipaddr_ntoa_r(addr, text, sizeof(text));
    }
    if(port == 0) {
        snprintf(out, size, "%s:*", text);
    } else {
        snprintf(out, size, "%s:%hu", text, port);
    }
}

static void netstat_add_tcp_row(KeloString* rows, const ip_addr_t* local_ip, u16_t local_port,
    const ip_addr_t* remote_ip, u16_t remote_port, unsigned long recv_q, unsigned long send_q, enum tcp_state state) {
    /* IP6ADDR_STRLEN_MAX already includes the terminator. The 8 more bytes leave room for the
       colon and up to five port digits. */
    char local[IP6ADDR_STRLEN_MAX + 8];
    char foreign[IP6ADDR_STRLEN_MAX + 8];
    netstat_format_endpoint(local, sizeof(local), local_ip, local_port);
    netstat_format_endpoint(foreign, sizeof(foreign), remote_ip, remote_port);
    /* The widths are minimums: a long IPv6 endpoint pushes the later columns to the right instead
       of being cut. */
    kelo_string_cat_printf(rows, "TCP    %-6lu %-6lu %-22s %-22s %s" NETSTAT_EOL, recv_q, send_q, local, foreign,
        netstat_state_name(state));
}

/* Bytes of the segments not yet sent or not yet acknowledged; SYN and FIN count one each. */
static unsigned long netstat_segments_length(const struct tcp_seg* seg) {
    unsigned long length = 0;
    for(; seg; seg = seg->next) length += TCP_TCPLEN(seg);
    return length;
}

static void netstat_add_tcp_pcbs(KeloString* rows, struct tcp_pcb* pcb) {
    for(; pcb; pcb = pcb->next) {
        /* A block that is bound but not connected is still CLOSED and has no peer or queued data
           to show, so only its local end is passed on. */
        if(pcb->state == CLOSED) {
            netstat_add_tcp_row(rows, &pcb->local_ip, pcb->local_port, NULL, 0, 0, 0, pcb->state);
        } else {
            /* The data held here is what the application's receive callback refused and lwIP will
               offer again. tot_len covers the whole pbuf chain, not just its first buffer. */
            unsigned long recv_q = pcb->refused_data ? pcb->refused_data->tot_len : 0;
            /* A segment moves from `unsent` to `unacked` when it is sent and leaves when
               acknowledged, so the two lists do not overlap. With 1000 bytes unsent and 500
               unacknowledged, Send-Q shows 1500. */
            unsigned long send_q = netstat_segments_length(pcb->unsent) + netstat_segments_length(pcb->unacked);
            netstat_add_tcp_row(rows, &pcb->local_ip, pcb->local_port, &pcb->remote_ip, pcb->remote_port, recv_q,
                send_q, pcb->state);
        }
    }
}

/* The caller must hold lwIP's core lock: these lists are walked in place, and the stack could
   otherwise unlink a block in the middle of the walk. */
static void netstat_collect_connections(KeloString* rows) {
    kelo_string_printf(rows, "%-6s %-6s %-6s %-22s %-22s %s" NETSTAT_EOL, "Proto", "Recv-Q", "Send-Q",
        "Local Address", "Foreign Address", "State");
    for(struct tcp_pcb_listen* pcb = tcp_listen_pcbs.listen_pcbs; pcb; pcb = pcb->next) {
        /* For a listener, Recv-Q is a number of connections waiting to be accepted, not bytes. */
        netstat_add_tcp_row(rows, &pcb->local_ip, pcb->local_port, NULL, 0, pcb->accepts_pending, 0, LISTEN);
    }
    /* lwIP keeps a TCP block in one list according to its stage, so walking the bound, active and
       TIME-WAIT lists after the listeners shows each block once. */
    netstat_add_tcp_pcbs(rows, tcp_bound_pcbs);
    netstat_add_tcp_pcbs(rows, tcp_active_pcbs);
    netstat_add_tcp_pcbs(rows, tcp_tw_pcbs);
    for(struct udp_pcb* pcb = udp_pcbs; pcb; pcb = pcb->next) {
        char local[IP6ADDR_STRLEN_MAX + 8];
        char foreign[IP6ADDR_STRLEN_MAX + 8];
        netstat_format_endpoint(local, sizeof(local), &pcb->local_ip, pcb->local_port);
        netstat_format_endpoint(foreign, sizeof(foreign), &pcb->remote_ip, pcb->remote_port);
        /* lwIP's UDP block has no queues of its own, so both columns are a constant 0, and there
           is no state to print. */
        kelo_string_cat_printf(rows, "UDP    %-6lu %-6lu %-22s %-22s" NETSTAT_EOL, 0ul, 0ul, local, foreign);
    }
}

static void netstat_collect_pools(KeloString* rows) {
    kelo_string_printf(rows, "%-20s %6s %6s %9s %6s %6s" NETSTAT_EOL, "Pool", "Used", "Total", "Watermark", "Errors",
        "%Util");
    for(size_t i = 0; i < MEMP_MAX; i++) {
        /* lwIP's pool descriptor has this pointer only when it is built with MEMP_STATS. */
        const struct stats_mem* stats = memp_pools[i]->stats;
        /* `avail` is the pool's total, not what is left, and a total of 0 gives 0 rather than a
           division by zero. The percentage is rounded down: 3 used of 16 gives 18. */
        unsigned long util = stats->avail ? (unsigned long)stats->used * 100ul / stats->avail : 0;
        kelo_string_cat_printf(rows, "%-20s %6u %6u %9u %6hu %6lu" NETSTAT_EOL, memp_pools[i]->desc,
            (unsigned)stats->used, (unsigned)stats->avail, (unsigned)stats->max, (unsigned short)stats->err, util);
    }
}

/* Gathers a table under the core lock and prints it; false when the stack does not run. */
static bool netstat_print(void (*collect)(KeloString* rows)) {
    /* The record is tested before the lock is touched, because lwIP creates the core lock's mutex
       only when its TCP/IP thread is initialised. */
    void* network = kelo_record_open_ex(RECORD_NETWORK, 0);
    if(!network) {
        printf("\033[31mnetstat: the IP stack is not running yet; try again once the device has started\033[0m"
               NETSTAT_EOL);
        return false;
    }
    KeloString* rows = kelo_string_alloc();
    LOCK_TCPIP_CORE();
    collect(rows);
    UNLOCK_TCPIP_CORE();
    kelo_record_close(RECORD_NETWORK);
    /* The table goes through "%s" and not as the format itself, since the pool header contains a
       percent sign that printf would take for a conversion. */
    printf("%s", kelo_string_get_cstr(rows));
    kelo_string_free(rows);
    return true;
}

static bool netstat_print_connections(void) {
    return netstat_print(netstat_collect_connections);
}

static bool netstat_print_pools(void) {
    return netstat_print(netstat_collect_pools);
}

static void netstat_print_usage(void) {
    printf("Usage: netstat [options]\r\n"
           "Print network stack state.\r\n"
           "Options:\r\n"
           "  -c, --continuous    Continuous output mode (refresh every 1s)\r\n"
           "  -s, --stats         Show lwIP buffer statistics\r\n"
           "  -h, --help          Show this help message\r\n");
}

/* Only ever sets flags to true, so the caller must pass a cleared struct. Options may come in any
   order and repeat; "-c -s" gives refreshing pool statistics. */
static void netstat_read_arguments(KeloString* args, NetstatCliArguments* arguments) {
    KeloString* word = kelo_string_alloc();
    kelo_string_trim(args, " \r\n\t");
    while(args_read_string_and_trim(args, word)) {
        if(kelo_string_equal_str(word, "-c") || kelo_string_equal_str(word, "--continuous")) {
            arguments->continuous = true;
        } else if(kelo_string_equal_str(word, "-s") || kelo_string_equal_str(word, "--stats")) {
            arguments->stats = true;
        } else if(kelo_string_equal_str(word, "-h") || kelo_string_equal_str(word, "--help")) {
            arguments->help = true;
        } else {
            printf("Unknown argument: %s\r\n", kelo_string_get_cstr(word));
            /* An unknown word ends the reading and selects the help, which overrides the options
               already read. */
            arguments->help = true;
            break;
        }
    }
    kelo_string_free(word);
}

void netstat_cli_command_entry(PipeSide* pipe, KeloString* args, void* context) {
    (void)context;
    NetstatCliArguments arguments = {0};
    netstat_read_arguments(args, &arguments);
    if(arguments.help) {
        netstat_print_usage();
        return;
    }
    NetstatPrinter printer = arguments.stats ? netstat_print_pools : netstat_print_connections;
    if(!arguments.continuous) {
        printer();
        return;
    }
    /* The pipe is checked before each drawing, the first included, so Ctrl+C pressed during the
       delay takes effect once the delay is over. */
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        /* The cursor goes to the top left without clearing the screen, so the new table overwrites
           the old one with no blank moment between them. */
        printf("\033[1;1H");
        bool printed = printer();
        /* Clears from the cursor down. If the last table had 12 lines and this one has 9, the
           three old lines would otherwise stay on screen. */
        printf("\033[0J");
        /* Without the flush, buffered output could stay unseen during the delay. */
        fflush(stdout);
        /* Stops after the first failure instead of repeating the error every second. */
        if(!printed) break;
        kelo_delay_ms(NETSTAT_REFRESH_MS);
    }
}
