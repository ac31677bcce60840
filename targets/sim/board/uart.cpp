/* The three UART controllers: divisor latch, 16-byte FIFOs each way, automatic RTS/CTS flow
 * control, polled access, DMA requests and the receive interrupt identity.
 *
 * Timing. A byte takes 10 bit times on the line (8N1) at the baud rate the divisor gives.
 * The transmit side is brought up to date lazily at every register access and by a board
 * event when the line finishes a byte, so polling works in every context (even in an
 * interrupt handler, where board events do not run). The receive side delivers bytes from
 * the world in chunks of up to 64 bytes, each chunk at the time its last byte has arrived,
 * and takes bytes from the host link peer only while the port can store them.
 *
 * Ports: 0 USART0 (host link, peer), 1 UART1 (no user), 2 ULP UART (log; every byte written
 * goes to the log sink at once, so nothing of a crash report is lost when the CPU halts). */
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "board_i.h"

namespace sim_board {

namespace {

constexpr uint32_t kIrq[kUartCount] = {SOC_USART0_IRQ, SOC_UART1_IRQ, SOC_ULP_UART_IRQ};
constexpr uint32_t kBase[kUartCount] = {SOC_USART0_BASE, SOC_UART1_BASE, SOC_ULP_UART_BASE};
constexpr uint32_t kBlockSize = 0x100;
constexpr uint32_t kChunkMax = 64;
constexpr uint32_t kIerRxData = 1u << 0;
constexpr uint32_t kIerLineStatus = 1u << 2;
constexpr uint32_t kLsrThre = 1u << 5;
constexpr uint32_t kLsrTemt = 1u << 6;
constexpr uint32_t kLsrErrors = SOC_UART_LSR_OE | SOC_UART_LSR_PE | SOC_UART_LSR_FE | SOC_UART_LSR_BI;
constexpr uint32_t kUsrBusy = 1u << 0;
constexpr uint32_t kFcrEnable = 1u << 0;
constexpr uint32_t kFcrRxReset = 1u << 1;
constexpr uint32_t kFcrTxReset = 1u << 2;

bool is_host_link(const UartModel& u) {
    return u.index == 0;
}

bool port_open(const UartModel& u) {
    return u.fifo_enabled && u.baud() > 0;
}

/* Our RTS towards the host: driven (asserted) only with the modem control's RTS bit; with
 * automatic flow control it then follows the receive room. */
bool rts_asserted(const UartModel& u) {
    return (u.mcr & SOC_UART_MCR_RTS) != 0;
}

bool can_send(UartModel& u) {
    if(!is_host_link(u)) return true;
    HostLinkPeer* peer = current_peer();
    if(!(u.mcr & SOC_UART_MCR_AFCE)) return true; /* no flow control: the line runs */
    return peer && peer->ready_to_receive();      /* CTS: the host's RTS */
}

/* The DMA keeps the transmit FIFO full while its transfer has bytes. */
void tx_refill(UartModel& u) {
    if(u.dma_tx < 0) return;
    DmaChannel& ch = board.dma[(uint32_t)u.dma_tx];
    while(ch.remaining > 0 && u.tx_fifo.size() < kFifoDepth) {
        if(u.tx_fifo.empty() && u.tx_busy_until < sim_cpu_now()) u.tx_busy_until = sim_cpu_now();
        u.tx_fifo.push_back(*reinterpret_cast<const uint8_t*>((uintptr_t)ch.src));
        ch.src += ch.src_step;
        ch.remaining--;
    }
}

void tx_event(void* context);
void rx_schedule(UartModel& u);

void tx_advance(UartModel& u) {
    uint64_t now = sim_cpu_now();
    uint64_t bc = u.byte_cycles();
    uint8_t out[kFifoDepth * 4];
    size_t out_count = 0;
    bool stalled = false;
    for(;;) {
        tx_refill(u);
        if(u.tx_fifo.empty() || bc == 0) break;
        if(!can_send(u)) {
            if(u.tx_busy_until < now) u.tx_busy_until = now;
            stalled = true;
            break;
        }
        if(u.tx_busy_until + bc > now) break;
        out[out_count++] = u.tx_fifo.front();
        u.tx_fifo.pop_front();
        u.tx_busy_until += bc;
        if(out_count == sizeof(out)) {
            if(is_host_link(u)) {
                if(HostLinkPeer* peer = current_peer()) peer->on_device_bytes(out, out_count);
            }
            out_count = 0;
        }
    }
    bool delivered = out_count > 0 && is_host_link(u);
    if(delivered) {
        if(HostLinkPeer* peer = current_peer()) peer->on_device_bytes(out, out_count);
    }
    if(u.dma_tx >= 0 && board.dma[(uint32_t)u.dma_tx].remaining == 0 && u.tx_fifo.empty()) {
        int channel = u.dma_tx;
        u.dma_tx = -1;
        dma_complete(channel);
    }
    if(!u.tx_fifo.empty() && !stalled && bc > 0) {
        uint64_t at = u.tx_busy_until + bc;
        if(!u.tx_timer.armed() || u.tx_timer.when != at) u.tx_timer.arm(at, tx_event, &u);
    } else {
        u.tx_timer.cancel();
    }
    /* A host that answers what it just got has bytes for us now. */
    if(delivered) rx_schedule(u);
}

void tx_event(void* context) {
    UartModel& u = *static_cast<UartModel*>(context);
    u.tx_timer.id = kNoEvent;
    tx_advance(u);
}

/* With the board locked. A descriptor that only cannot take the byte yet is waited for; any
 * other failure turns the log off and is reported once: retrying a reader that has gone or a
 * full disk would spin for ever. */
void write_log_byte(uint8_t byte) {
    for(;;) {
        ssize_t n = write(board.log_fd, &byte, 1);
        if(n == 1) return;
        if(n < 0 && errno == EINTR) continue;
        if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready = {board.log_fd, POLLOUT, 0};
            poll(&ready, 1, -1);
            continue;
        }
        int error = n < 0 ? errno : EIO;
        board.log_fd = -1;
        if(board.log_failure) board.log_failure(error);
        return;
    }
}

void emit_log(uint8_t byte) {
    std::lock_guard<std::mutex> guard(board.lock);
    if(board.log_sink) {
        board.log_sink(&byte, 1);
    } else if(board.log_fd >= 0) {
        write_log_byte(byte);
    }
}

/* ---- receive ---- */

size_t source_available(UartModel& u) {
    if(is_host_link(u)) {
        HostLinkPeer* peer = current_peer();
        return peer ? peer->available() : 0;
    }
    std::lock_guard<std::mutex> guard(board.lock);
    return board.injected[u.index].size();
}

size_t source_read(UartModel& u, uint8_t* data, size_t max, uint32_t* status) {
    *status = 0;
    if(is_host_link(u)) {
        HostLinkPeer* peer = current_peer();
        return peer ? peer->read(data, max) : 0;
    }
    std::lock_guard<std::mutex> guard(board.lock);
    auto& q = board.injected[u.index];
    size_t n = std::min(max, q.size());
    for(size_t i = 0; i < n; i++) {
        data[i] = q.front();
        q.pop_front();
    }
    *status = board.injected_status[u.index];
    board.injected_status[u.index] = 0;
    return n;
}

/* Bytes the port can take now without losing any. */
size_t rx_room(const UartModel& u) {
    if(u.dma_rx >= 0) return board.dma[(uint32_t)u.dma_rx].remaining;
    return kFifoDepth - std::min<size_t>(kFifoDepth, u.rx_fifo.size());
}

void rx_event(void* context);

void rx_update_irq(UartModel& u) {
    bool data = (u.ier & kIerRxData) && !u.rx_fifo.empty();
    bool line = (u.ier & kIerLineStatus) && (u.line_status & kLsrErrors);
    if(data || line) raise_irq(kIrq[u.index]);
}

void rx_schedule(UartModel& u) {
    if(u.rx_timer.armed() || !port_open(u)) return;
    size_t available = source_available(u);
    if(available == 0) return;
    size_t chunk = std::min<size_t>(available, kChunkMax);
    /* The host sends only while we assert RTS and have room; other lines just run. */
    if(is_host_link(u)) chunk = rts_asserted(u) ? std::min(chunk, rx_room(u)) : 0;
    if(chunk == 0) return;
    u.rx_chunk = (uint32_t)chunk;
    u.rx_timer.arm(sim_cpu_now() + chunk * u.byte_cycles(), rx_event, &u);
}

void rx_store(UartModel& u, uint8_t byte) {
    if(u.dma_rx >= 0) {
        DmaChannel& ch = board.dma[(uint32_t)u.dma_rx];
        *reinterpret_cast<uint8_t*>((uintptr_t)ch.dst) = byte;
        ch.dst += ch.dst_step;
        if(--ch.remaining == 0) {
            int channel = u.dma_rx;
            u.dma_rx = -1;
            dma_complete(channel);
        }
        return;
    }
    if(u.rx_fifo.size() < kFifoDepth) {
        u.rx_fifo.push_back(byte);
    } else {
        u.line_status |= SOC_UART_LSR_OE; /* the byte is lost, as on the line */
    }
}

void rx_event(void* context) {
    UartModel& u = *static_cast<UartModel*>(context);
    u.rx_timer.id = kNoEvent;
    if(!port_open(u)) return;
    uint8_t data[kChunkMax];
    uint32_t status = 0;
    size_t want = u.rx_chunk;
    if(is_host_link(u)) want = std::min(want, rx_room(u));
    size_t n = source_read(u, data, want, &status);
    u.line_status |= status & kLsrErrors;
    for(size_t i = 0; i < n; i++) rx_store(u, data[i]);
    rx_update_irq(u);
    rx_schedule(u);
}

uint32_t iir_identity(const UartModel& u) {
    if((u.ier & kIerLineStatus) && (u.line_status & kLsrErrors)) return SOC_UART_IIR_LINE;
    if((u.ier & kIerRxData) && !u.rx_fifo.empty()) return SOC_UART_IIR_DATA;
    return SOC_UART_IIR_NONE;
}

}  // namespace

uint32_t UartModel::baud() const {
    uint32_t divisor_64 = (dlh << 14) | (dll << 6) | (dlf & 0x3Fu);
    if(divisor_64 == 0) return 0;
    return (uint32_t)(((uint64_t)SystemCoreClock * 4u) / divisor_64);
}

uint64_t UartModel::byte_cycles() const {
    uint64_t rate = baud();
    if(rate == 0) return 0;
    return (10ull * SIM_CPU_HZ + rate / 2) / rate;
}

void uart_reset() {
    for(uint32_t i = 0; i < kUartCount; i++) {
        UartModel& u = board.uart[i];
        u = UartModel{};
        u.index = i;
        u.base = kBase[i];
    }
}

UartModel* uart_at(uint32_t address) {
    for(UartModel& u : board.uart) {
        if(address >= u.base && address < u.base + kBlockSize) return &u;
    }
    return nullptr;
}

uint32_t uart_read(UartModel& u, uint32_t offset) {
    bool dlab = (u.lcr & SOC_UART_LCR_DLAB) != 0;
    switch(offset) {
    case SOC_UART_RBR: {
        if(dlab) return u.dll;
        uint32_t byte = 0;
        if(!u.rx_fifo.empty()) {
            byte = u.rx_fifo.front();
            u.rx_fifo.pop_front();
        }
        rx_schedule(u);
        return byte;
    }
    case SOC_UART_IER:
        return dlab ? u.dlh : u.ier;
    case SOC_UART_IIR:
        return (u.fifo_enabled ? SOC_UART_IIR_FIFOS_ENABLED : 0u) | iir_identity(u);
    case SOC_UART_LCR:
        return u.lcr;
    case SOC_UART_MCR:
        return u.mcr;
    case SOC_UART_LSR: {
        tx_advance(u);
        uint32_t lsr = (u.rx_fifo.empty() ? 0u : SOC_UART_LSR_DR) | (u.line_status & kLsrErrors);
        if(u.tx_fifo.empty()) lsr |= kLsrThre | kLsrTemt;
        u.line_status = 0; /* reading the line status clears its error bits */
        return lsr;
    }
    case SOC_UART_MSR:
        return 0;
    case SOC_UART_USR: {
        tx_advance(u);
        uint32_t usr = 0;
        if(u.tx_fifo.size() < (u.fifo_enabled ? kFifoDepth : 1u)) usr |= SOC_UART_USR_TFNF;
        if(u.tx_fifo.empty()) usr |= SOC_UART_USR_TFE;
        else usr |= kUsrBusy;
        if(!u.rx_fifo.empty()) usr |= SOC_UART_USR_RFNE;
        return usr;
    }
    case SOC_UART_SFE:
        return u.fifo_enabled ? 1u : 0u;
    case SOC_UART_DLF:
        return u.dlf;
    default:
        return 0;
    }
}

void uart_write(UartModel& u, uint32_t offset, uint32_t value) {
    bool dlab = (u.lcr & SOC_UART_LCR_DLAB) != 0;
    switch(offset) {
    case SOC_UART_THR:
        if(dlab) {
            u.dll = value & 0xFFu;
            return;
        }
        tx_advance(u);
        if(u.tx_fifo.size() >= (u.fifo_enabled ? kFifoDepth : 1u)) return; /* overrun: lost */
        if(u.index == 2) emit_log((uint8_t)value);
        if(u.tx_fifo.empty() && u.tx_busy_until < sim_cpu_now()) u.tx_busy_until = sim_cpu_now();
        u.tx_fifo.push_back((uint8_t)value);
        tx_advance(u);
        return;
    case SOC_UART_IER:
        if(dlab) {
            u.dlh = value & 0xFFu;
        } else {
            u.ier = value & 0xFFu;
            rx_update_irq(u);
        }
        return;
    case SOC_UART_FCR:
        if(value & kFcrRxReset) u.rx_fifo.clear();
        if(value & kFcrTxReset) u.tx_fifo.clear();
        u.fifo_enabled = (value & kFcrEnable) != 0;
        rx_schedule(u);
        tx_advance(u);
        return;
    case SOC_UART_LCR:
        u.lcr = value & 0xFFu;
        if(!(u.lcr & SOC_UART_LCR_DLAB)) {
            rx_schedule(u);
            tx_advance(u);
        }
        return;
    case SOC_UART_MCR:
        u.mcr = value;
        rx_schedule(u);
        tx_advance(u);
        return;
    case SOC_UART_SRR:
        if(value & SOC_UART_SRR_XFR) u.tx_fifo.clear();
        if(value & SOC_UART_SRR_RFR) {
            u.rx_fifo.clear();
            rx_schedule(u);
        }
        tx_advance(u);
        return;
    case SOC_UART_SFE:
        u.fifo_enabled = (value & 1u) != 0;
        if(!u.fifo_enabled) u.rx_timer.cancel();
        return;
    case SOC_UART_DMASA:
        if(value & 1u) {
            /* Software acknowledge: the port's DMA requests are dropped. */
            if(u.dma_rx >= 0) board.dma[(uint32_t)u.dma_rx].active = false;
            if(u.dma_tx >= 0) board.dma[(uint32_t)u.dma_tx].active = false;
            u.dma_rx = u.dma_tx = -1;
        }
        return;
    case SOC_UART_DLF:
        u.dlf = value & 0x3Fu;
        return;
    default:
        return;
    }
}

/* Channels 24..27: USART0 receive, USART0 transmit, UART1 receive, UART1 transmit. */
void uart_dma_started(int channel) {
    UartModel& u = board.uart[(uint32_t)(channel - 24) / 2];
    if((channel & 1) == 0) {
        u.dma_rx = channel;
        /* What waits in the FIFO goes first. */
        while(u.dma_rx >= 0 && !u.rx_fifo.empty()) {
            uint8_t byte = u.rx_fifo.front();
            u.rx_fifo.pop_front();
            rx_store(u, byte);
        }
        rx_schedule(u);
    } else {
        u.dma_tx = channel;
        tx_advance(u);
    }
}

void uart_dma_stopped(int channel) {
    UartModel& u = board.uart[(uint32_t)(channel - 24) / 2];
    if(u.dma_rx == channel) u.dma_rx = -1;
    if(u.dma_tx == channel) u.dma_tx = -1;
}

void uart_host_link_changed() {
    UartModel& u = board.uart[0];
    rx_schedule(u);
    tx_advance(u);
}

void uart_injected_changed(uint32_t index) {
    rx_schedule(board.uart[index]);
}

bool uart_device_ready(const UartModel& u) {
    return port_open(u) && rts_asserted(u) && rx_room(u) > 0;
}

}  // namespace sim_board
