/*
 * Runs the command-line service on simulated firmware against a fake host link and checks what the
 * host would see. The service tests build a Service, which starts the service thread with three
 * test commands, then feed it frames through send or type and collect the answers with receive.
 * Delivery and reaction are separate: send returns once the receive callback has run, while the
 * shell's work may still be pending, so tests let time pass in receive before they judge the
 * connection. Destroying the Service stops the loop, joins the thread and compares the heap with
 * its starting level.
 */
#include "cli_intercom/cli_intercom.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "cli_intercom/testing/cli_intercom_testing.h"
#include "fake_intercom.h"
#include "kelo/core/kernel.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/record.h"
#include "kelo/core/testing/core_testing.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

namespace {

const std::string kGreeting =
    "\033[38;2;255;130;0m\r\n\033[97mWelcome to TAVO Bar \033[93m917\033[97m Command Line Interface!\r\n"
    "Read the manual: " CLI_SHELL_MANUAL_URL "\r\nRun `help` or `?` to list available commands\r\n\r\n\033[0m";
const std::string kPrompt = "\r\n917>: ";
const std::string kSpawn(1, '\x00');
const std::string kDisconnect(1, '\x40');

// The flush pushes the text out now rather than leaving it in the stdout buffer, so output order
// and timing follow the command's own steps.
void out(const std::string& text) {
    kelo_thread_stdout_write(text.data(), text.size());
    kelo_thread_stdout_flush();
}

// The arguments come without the command name: "echo early" prints "early" and a line end.
void command_echo(PipeSide*, KeloString* args, void*) {
    out(std::string(kelo_string_get_cstr(args)) + "\r\n");
}

/* Runs until Ctrl+C or until the terminal goes away, as "log" and "top" do. */
void command_spin(PipeSide* pipe, KeloString*, void*) {
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) kelo_delay_ms(10);
    out("spin ended\r\n");
}

void command_big(PipeSide*, KeloString*, void*) {
    for(int i = 0; i < 100; i++) out(std::string(28, 'a' + i % 26) + "\r\n");
}

// Takes at most 63 bytes. "help\r" has 5, giving status 0x85; a 64th byte would set bit 6 and turn
// type 2 (Data) into type 3.
std::string data_message(const std::string& payload) {
    return std::string(1, static_cast<char>(0x80 | payload.size())) + payload;
}

/* What the device sent, checked message by message. */
struct Received {
    std::string text;        /* Data payloads joined */
    int disconnects = 0;     /* Disconnect messages */
    bool data_after_disconnect = false;
};

/* The service on its thread "CliIntercomSrv" over the stand-in link, with a registry of test
 * commands published as the record "cli". */
class Service {
public:
    Service(const std::vector<std::string>& on_open = {}) {
        /* The record registry and its entries are made first, so that the leak check below
         * covers everything else. */
        kelo_record_init();
        for(const char* name : {RECORD_INTERCOM, RECORD_CLI, RECORD_CLI_INTERCOM}) {
            // A zero timeout makes the open return at once; null also shows that no record is left
            // over from an earlier test in this process.
            EXPECT_EQ(kelo_record_open_ex(name, 0), nullptr);
        }
        heap_before_ = memmgr_get_free_heap();
        fake_intercom::install();
        // These messages must be stored before the service thread starts, because that thread
        // opens the channel inside cli_intercom_alloc and the fake link replays them there.
        for(const std::string& message : on_open) fake_intercom::deliver_on_open(message);
        registry_ = cli_registry_alloc();
        cli_registry_add_command_ex(registry_, "echo", CliCommandFlagDefault, command_echo, nullptr, 2048);
        cli_registry_add_command_ex(registry_, "spin", CliCommandFlagDefault, command_spin, nullptr, 2048);
        cli_registry_add_command_ex(registry_, "big", CliCommandFlagDefault, command_big, nullptr, 2048);
        // The registry is filled and published before the thread starts, since cli_intercom_alloc
        // opens the "cli" record.
        kelo_record_create(RECORD_CLI, registry_);
        thread_ = kelo_thread_alloc_ex("CliIntercomSrv", 2048, body, this);
        // The constructor then waits for instance_, which body sets after the service is
        // completely built, so no test can touch a null instance.
        kelo_thread_start(thread_);
        while(!instance_) kelo_delay_tick(1);
    }

    ~Service() {
        // The order matters. Stopping the loop lets body go on to cli_intercom_free on the service
        // thread, and the join waits for that. The link and the registry are still in use until
        // then, so they are freed afterwards, and the heap is compared last.
        kelo_event_loop_stop(cli_intercom_get_event_loop(instance_));
        kelo_thread_join(thread_);
        kelo_thread_free(thread_);
        fake_intercom::uninstall();
        cli_registry_free(registry_);
        EXPECT_EQ(memmgr_get_free_heap(), heap_before_) << "the firmware heap leaked";
        /* The next boot of this process starts from an empty registry. */
        kelo_record_deinit();
    }

    // Returns when the receive callback has finished with the message, not when the service has
    // acted on it. Warnings logged by the callback can be checked right away; a new or ended
    // connection needs a receive first.
    void send(const std::string& message) {
        fake_intercom::host_send(message);
        fake_intercom::wait_delivered();
    }

    void type(const std::string& keys) {
        // Splits long input at the payload limit: 4196 keys become 66 messages of 63 bytes and one
        // of 38.
        for(size_t at = 0; at < keys.size(); at += CLI_INTERCOM_PAYLOAD_MAX) {
            send(data_message(keys.substr(at, CLI_INTERCOM_PAYLOAD_MAX)));
        }
    }

    /* Messages of the next `ms` simulated milliseconds. Every message is one status byte that
     * announces exactly its payload; Data carries 1 to 63 bytes, Disconnect none. */
    Received receive(uint32_t ms = 200) {
        // The result starts empty on each call, so counts and text cover this call's window alone.
        // Tests call receive once after a Spawn to take the greeting out of later results.
        Received r;
        for(uint32_t end = kelo_get_tick() + ms; kelo_get_tick() < end;) {
            // Sleeping hands the processor to the firmware threads. The loop uses up its full
            // window even when messages have already come, which also lets it catch an unwanted
            // late one.
            kelo_delay_tick(1);
            for(const std::string& m : fake_intercom::take_sent()) {
                EXPECT_FALSE(m.empty());
                // A failed EXPECT does not leave the function, so this guard keeps m[0] from being
                // read in an empty message.
                if(m.empty()) continue;
                CliIntercomMessageType type;
                uint8_t length;
                cli_intercom_parse_status(static_cast<uint8_t>(m[0]), &type, &length);
                EXPECT_EQ(m.size(), 1u + length);
                if(type == CliIntercomMessageTypeData) {
                    EXPECT_GE(length, 1u);
                    EXPECT_LE(length, CLI_INTERCOM_PAYLOAD_MAX);
                    // Order is judged within this one call: text that follows a Disconnect in the
                    // same window sets the flag.
                    if(r.disconnects) r.data_after_disconnect = true;
                    r.text += m.substr(1);
                } else {
                    EXPECT_EQ(type, CliIntercomMessageTypeDisconnect);
                    EXPECT_EQ(length, 0u);
                    r.disconnects++;
                }
            }
        }
        return r;
    }

    bool connected() const { return cli_intercom_is_connected(instance_); }

private:
    static int32_t body(void* context) {
        auto* self = static_cast<Service*>(context);
        CliIntercom* instance = cli_intercom_alloc();
        // Published only after cli_intercom_alloc has returned, because the constructor takes a
        // non-null pointer as the sign that the service is ready.
        self->instance_ = instance;
        kelo_event_loop_run(cli_intercom_get_event_loop(instance));
        cli_intercom_free(instance);
        return 0;
    }

    size_t heap_before_;
    CliRegistry* registry_;
    KeloThread* thread_;
    // Written by the service thread and polled by the constructor; volatile makes the polling loop
    // read it again each time round.
    CliIntercom* volatile instance_ = nullptr;
};

/* Records stay for ever, so the service checks the heap itself. */
void run(const std::function<void()>& body) {
    kelo_test::BootOptions options;
    options.check_heap = false;
    kelo_test::run_firmware(body, options);
}

bool starts_with_greeting(const std::string& text) {
    // The version and build text vary between builds, so the pattern fixes only the line's shape.
    static const std::regex version("Firmware version: [^\r\n]* [^\r\n]* \\([^\r\n]* built on [^\r\n]*\\)\r\n");
    if(text.rfind(kGreeting, 0) != 0) return false;
    std::smatch m;
    // Kept in a named string because the match object holds iterators into it. Requiring position
    // 0 and then comparing the prompt right behind the match means nothing may stand between
    // greeting, version line and prompt.
    std::string rest = text.substr(kGreeting.size());
    return std::regex_search(rest, m, version) && m.position(0) == 0 &&
           rest.compare(m.length(0), kPrompt.size(), kPrompt) == 0;
}

TEST(CliIntercom, SpawnThenHelpGreetsListsAndPromptsInSmallMessages) {
    run([] {
        Service service;
        service.send(kSpawn);
        service.type("help\r");
        Received r = service.receive();
        EXPECT_TRUE(starts_with_greeting(r.text)) << r.text;
        // The typed command shows up in the output because the shell echoes keys, with the
        // carriage return echoed as CR LF.
        EXPECT_NE(r.text.find(kPrompt + "help\r\nAvailable commands:\r\n\033[32m"), std::string::npos) << r.text;
        for(const char* name : {"echo", "spin", "big", "help", "?", "exit"}) {
            EXPECT_NE(r.text.find(name), std::string::npos) << name;
        }
        EXPECT_EQ(r.text.substr(r.text.size() - kPrompt.size()), kPrompt);
        EXPECT_EQ(r.disconnects, 0);

        service.type("big\r");
        r = service.receive(500);
        EXPECT_NE(r.text.find(std::string(28, 'z') + "\r\n"), std::string::npos);
        // The sum is 5 bytes for the echoed "big\r\n", 100 lines of 30 and the 8-byte prompt, 3013
        // in total. An exact match catches lost and repeated bytes alike.
        EXPECT_EQ(r.text.size(), 5 + 100 * 30 + kPrompt.size()) << "every byte once, in 63-byte messages at most";
    });
}

TEST(CliIntercom, ExitSendsDisconnectAndALaterSpawnGreetsAgain) {
    run([] {
        Service service;
        service.send(kSpawn);
        service.receive();
        service.type("exit\r");
        Received r = service.receive();
        EXPECT_EQ(r.disconnects, 1);
        EXPECT_FALSE(r.data_after_disconnect);
        EXPECT_FALSE(service.connected());

        service.send(kSpawn);
        r = service.receive();
        EXPECT_TRUE(starts_with_greeting(r.text)) << r.text;
        // Ctrl+D, the second way to leave the shell; it must end the connection with one
        // Disconnect just as "exit" does.
        service.type("\x04");
        r = service.receive();
        EXPECT_NE(r.text.find("^D\r\n"), std::string::npos) << r.text;
        EXPECT_EQ(r.disconnects, 1);
        EXPECT_FALSE(service.connected());
    });
}

/* The shell's output is sent before the Disconnect that ends the connection. */
TEST(CliIntercom, OutputOfACommandPastedWithExitGoesOutBeforeTheDisconnect) {
    run([] {
        Service service;
        service.send(kSpawn);
        service.receive();
        // Both commands travel in one message, so "exit" is already waiting while "big" still
        // prints. Ending the session without draining the pipe first would cut off the output.
        service.type("big\rexit\r");
        Received r = service.receive(500);
        EXPECT_NE(r.text.find(std::string(28, 'z') + "\r\n"), std::string::npos) << r.text.size();
        EXPECT_EQ(r.disconnects, 1);
        EXPECT_FALSE(r.data_after_disconnect);
    });
}

TEST(CliIntercom, KeysSentBeforeSpawnReachTheNewShell) {
    run([] {
        Service service;
        // No shell exists yet, so the keys wait in the service's receive buffer. The new shell
        // must greet first and then run them as if typed at its prompt.
        service.type("echo early\r");
        service.send(kSpawn);
        Received r = service.receive();
        EXPECT_TRUE(starts_with_greeting(r.text)) << r.text;
        EXPECT_NE(r.text.find("echo early\r\nearly\r\n" + kPrompt), std::string::npos) << r.text;
    });
}

TEST(CliIntercom, DisconnectDuringACommandEndsItAndTheConnection) {
    run([] {
        Service service;
        service.send(kSpawn);
        service.type("spin\r");
        service.receive();
        EXPECT_TRUE(service.connected());
        service.send(kDisconnect);
        // The spin command looks at its pipe every 10 ms, so 300 ms leaves ample time for it to
        // notice the closed terminal. The service also answers the host's Disconnect with one of
        // its own.
        Received r = service.receive(300);
        EXPECT_FALSE(service.connected());
        EXPECT_EQ(r.disconnects, 1);

        service.send(kSpawn);
        EXPECT_TRUE(starts_with_greeting(service.receive().text));
    });
}

/* Keys typed ahead for a terminal that has gone would only run commands that write into a
 * closed pipe, each waiting out its write: they are dropped, the connection ends at once and
 * a Spawn right after it gets a fresh shell. */
TEST(CliIntercom, KeysTypedAheadAreDroppedWhenTheHostDisconnects) {
    run([] {
        Service service;
        service.send(kSpawn);
        service.receive();
        std::string typed;
        // Each command is 17 bytes, 6800 in all, which is more than the 4096-byte receive buffer,
        // so the shell has to be reading while the host sends.
        for(int i = 0; i < 400; i++) typed += "echo typed ahead\r";
        /* The host sends faster than the shell runs the commands: most are still queued at
         * the Disconnect. */
        for(size_t at = 0; at < typed.size(); at += CLI_INTERCOM_PAYLOAD_MAX) {
            // Uses host_send directly, without waiting for each delivery as type does, to keep the
            // link's queue as full as possible.
            fake_intercom::host_send(data_message(typed.substr(at, CLI_INTERCOM_PAYLOAD_MAX)));
        }
        fake_intercom::host_send(kDisconnect);
        fake_intercom::wait_delivered();
        uint32_t disconnected_at = kelo_get_tick();
        service.receive(10);
        fake_intercom::take_sent();

        service.send(kSpawn);
        Received r = service.receive(1000);
        EXPECT_TRUE(starts_with_greeting(r.text)) << r.text.substr(0, 200);
        // The two receive calls alone take 1010 ms, so the limit leaves less than 90 ms for
        // everything else. A fresh greeting inside that window shows that the old shell did not
        // work through the queued commands first.
        EXPECT_LT(kelo_get_tick() - disconnected_at, 1100u);
        EXPECT_TRUE(service.connected());
    });
}

/* What the host sends that breaks the message format is dropped with a warning; the service
 * goes on. */
TEST(CliIntercom, MalformedMessagesAreDroppedWithAWarning) {
    // The warnings count the status byte too: 0x83 is Data with length 3, so it announces 4 bytes.
    // The literals "\x83" and "a" are written apart because a is a hex digit and would otherwise
    // extend the escape.
    struct Case {
        const char* what;
        std::string message;
        const char* warning;
    } cases[] = {
        {"empty frame", "", "Empty message dropped"},
        {"length beyond the frame", "\x83" "a", "Message dropped: 2 bytes received, status byte announces 4"},
        {"frame beyond the length", "\x81" "ab", "Message dropped: 3 bytes received, status byte announces 2"},
        {"Spawn with a payload", std::string("\x01", 1) + "x", "Spawn with a payload of 1 bytes dropped"},
        {"Disconnect with a payload", "\x41" "x", "Disconnect with a payload of 1 bytes dropped"},
        {"type 3", "\xc0", "Message of unknown type 3 dropped"},
        {"empty Data", "\x80", "Empty Data message dropped"},
    };
    run([&] {
        kelo_test::LogCapture log;
        Service service;
        for(const Case& c : cases) {
            log.clear();
            service.send(c.message);
            // Read with no receive in between, so the warning must come from the receive callback
            // itself and not from later work on another thread.
            EXPECT_NE(log.text().find(c.warning), std::string::npos) << c.what << ": " << log.text();
            EXPECT_FALSE(service.connected()) << c.what;
        }
        service.send(kSpawn);
        service.receive();
        log.clear();
        service.send(kSpawn);
        EXPECT_NE(log.text().find("Spawn while a connection exists dropped"), std::string::npos) << log.text();
        service.type("echo still here\r");
        Received r = service.receive();
        EXPECT_NE(r.text.find("still here\r\n"), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("Welcome"), std::string::npos) << "no second shell";
    });
}

TEST(CliIntercom, AHostThatStopsTakingMessagesEndsTheConnection) {
    run([] {
        kelo_test::LogCapture log;
        Service service;
        service.send(kSpawn);
        service.receive();
        fake_intercom::set_accepting(false);
        service.type("echo x\r");
        // The window has to outlast CLI_INTERCOM_TX_DATA_TIMEOUT_MS and
        // CLI_INTERCOM_TX_DISCONNECT_TIMEOUT_MS together, 2000 + 100 ms, as the fake link makes a
        // refused send wait out its whole timeout.
        service.receive(2500);
        EXPECT_NE(log.text().find("TX failed, disconnecting"), std::string::npos) << log.text();
        EXPECT_FALSE(service.connected());

        fake_intercom::set_accepting(true);
        service.send(kSpawn);
        EXPECT_TRUE(starts_with_greeting(service.receive().text));
    });
}

TEST(CliIntercom, LinkFailureEndsTheConnection) {
    run([] {
        kelo_test::LogCapture log;
        Service service;
        service.send(kSpawn);
        service.receive();
        EXPECT_TRUE(service.connected());
        // Subscribers to the link state run in the thread that writes it, here the test's own, so
        // the service learns of the failure from a thread that is neither its loop nor the receive
        // thread.
        fake_intercom::set_status(IntercomStatusErrorTimeout);
        service.receive(300);
        EXPECT_NE(log.text().find("Intercom lost sync, signaling death"), std::string::npos) << log.text();
        EXPECT_FALSE(service.connected());
    });
}

/* A host that sends Spawn and keys the moment the channel opens. */
TEST(CliIntercom, MessagesArrivingAsTheChannelOpensAreServed) {
    run([] {
        // Both messages reach the callback before intercom_channel_open has returned, so whatever
        // the callback uses must be built before the channel is opened.
        Service service({kSpawn, data_message("echo right away\r")});
        Received r = service.receive();
        EXPECT_TRUE(starts_with_greeting(r.text)) << r.text;
        EXPECT_NE(r.text.find("right away\r\n"), std::string::npos) << r.text;
    });
}

/* More connection events than the event queue holds, faster than connections open and
 * close. */
TEST(CliIntercom, AFloodOfSpawnAndDisconnectLeavesAWorkingService) {
    run([] {
        Service service;
        // Even steps send Spawn and odd ones Disconnect, six of each, against an event queue of 4.
        // The last one, i = 11, is a Disconnect, so the service must settle without a connection
        // whichever events it drops.
        for(int i = 0; i < 12; i++) fake_intercom::host_send(i % 2 ? kDisconnect : kSpawn);
        fake_intercom::wait_delivered();
        service.receive(500);
        EXPECT_FALSE(service.connected());
        service.send(kSpawn);
        service.type("echo ok\r");
        Received r = service.receive();
        EXPECT_TRUE(starts_with_greeting(r.text)) << r.text;
        EXPECT_NE(r.text.find("ok\r\n"), std::string::npos);
    });
}

/* Without a terminal nothing reads the keys; once the buffer is full, more are dropped rather
 * than holding up the link's receive thread (and with it the Spawn that would open one). */
TEST(CliIntercom, KeysBeyondTheBufferWithoutATerminalAreDropped) {
    run([] {
        kelo_test::LogCapture log;
        Service service;
        // Exceeds the buffer by 100 bytes. With no shell to read them, waiting for room would
        // block the receive thread and the Spawn below would never be delivered.
        service.type(std::string(CLI_INTERCOM_RX_STREAM_SIZE + 100, 'k'));
        EXPECT_NE(log.text().find("keyboard bytes dropped: no terminal is open"), std::string::npos) << log.text();
        service.send(kSpawn);
        Received r = service.receive(500);
        EXPECT_TRUE(starts_with_greeting(r.text));
        // Ctrl+C first throws away the line of k's that the new shell took from the buffer;
        // otherwise "echo fine" would be appended to it.
        service.type("\x03" "echo fine\r");
        r = service.receive(500);
        EXPECT_NE(r.text.find("fine\r\n"), std::string::npos);
    });
}

TEST(CliIntercom, StatusByteCarriesTypeAndLength) {
    struct Case {
        CliIntercomMessageType type;
        uint8_t length;
        uint8_t status;
    } cases[] = {
        {CliIntercomMessageTypeSpawn, 0, 0x00},
        {CliIntercomMessageTypeDisconnect, 0, 0x40},
        {CliIntercomMessageTypeData, 1, 0x81},
        {CliIntercomMessageTypeData, 63, 0xBF},
    };
    // Checks both directions with the same table. Data with 63 bytes is 2 << 6 = 0x80, or-ed with
    // 0x3F gives 0xBF, and parsing must return the same pair.
    for(const Case& c : cases) {
        EXPECT_EQ(cli_intercom_construct_status(c.type, c.length), c.status);
        CliIntercomMessageType type;
        uint8_t length;
        cli_intercom_parse_status(c.status, &type, &length);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(length, c.length);
    }
}

}  // namespace
