#!/usr/bin/env node
// A Matter controller on matter.js, the independent peer that commissions and switches the
// device in the process tests and in bench_matter. Each run is one command; the controller's
// fabric and the devices it commissioned live in the storage folder, so a later run reaches a
// commissioned device over CASE without commissioning it again.
//
// Every result is one line on standard output ("key=value ..."), every failure one line
// "error: ..." and exit status 1 (2 for a wrong command line). matter.js's own log goes to
// standard error (MATTER_LOG_LEVEL, default "warn"). One run at a time per storage folder.

// matter.js reads its own settings from the command line too; ours are not its, so it must not
// see them: its modules load only once it is told so.
import { config } from "@matter/nodejs/config";

config.loadProcessArgv = false;
config.loadConfigFile = false;
const { Bytes, Environment, Logger, ServerNode, ControllerBehavior } = await import("@matter/main");
const { OnOff } = await import("@matter/main/clusters/on-off");
const { Invoke, Read, Subscribe, DeviceAttestationCheck, NodeSession } = await import("@matter/main/protocol");
const { appendFileSync } = await import("node:fs");

const usage = `usage: node controller.mjs COMMAND --storage DIR [options]
A Matter controller (matter.js) for the device's tests.

Commands:
  commission --code MANUAL   commission the device with its manual pairing code (hyphens
                             allowed), found over mDNS, or at --address
  read                       read the On/Off attribute of endpoint 1
  on | off | toggle          invoke that On/Off command on endpoint 1
  subscribe --for S          subscribe to On/Off of endpoint 1 and print every report for S s
  remove-fabric              remove this controller's fabric from the device (RemoveFabric)

Options:
  --storage DIR        the controller's fabric and its commissioned devices (required)
  --interface IF       use only this network interface for mDNS
  --address IPV6[%IF]  commission at this address instead of discovering it (with --port)
  --port N             the device's port for --address (default 5540)
  --timeout S          give up after S seconds (default 60)
  --repeat N           read, on, off or toggle N times over one session, one line each
                       (the first includes establishing the session)
  --session-keys FILE  append the keys of every secure session this run opens (PASE and CASE:
                       I2R, R2I, attestation challenge; hex, one line each) to FILE, so a
                       test can check that the device never shows them
  --strict-attestation reject every attestation finding (by default findings about the
                       device's test credentials are printed and accepted; a bad
                       attestation signature or nonce is always rejected)

Output, one line each:
  commissioned peer=ID node=N ms=T      read onoff=true|false ms=T
  invoked COMMAND ms=T                  subscribed for=S
  report onoff=true|false               removed fabric
  attestation finding=TYPE level=L accepted|rejected: MESSAGE
  error: WHAT WENT WRONG`;

// Findings that say the device's credentials are not in matter.js's trust store, or that no
// certification authority could be asked: expected of a test device. Anything else (a signature
// that does not verify, a nonce that does not match, a broken chain) ends the commissioning.
const acceptableFindings = new Set([
    DeviceAttestationCheck.PaaNotTrusted,
    DeviceAttestationCheck.DclServiceUnavailable,
    DeviceAttestationCheck.CdSignerVerificationSkipped,
    DeviceAttestationCheck.CertificationTypeTest,
    DeviceAttestationCheck.CertificationTypeProvisional,
    DeviceAttestationCheck.TrustedAsTestCertificate,
    DeviceAttestationCheck.PaaTrustStoreTimeMismatch,
]);

function fail(message, status = 1) {
    console.log(`error: ${message}`);
    process.exit(status);
}

function parse(argv) {
    const options = { port: 5540, timeout: 60, strict: false, repeat: 1 };
    const rest = [];
    for (let i = 0; i < argv.length; i++) {
        const arg = argv[i];
        const value = () => {
            if (i + 1 >= argv.length) fail(`${arg} needs a value (see --help)`, 2);
            return argv[++i];
        };
        if (arg === "--help" || arg === "-h") {
            console.log(usage);
            process.exit(0);
        } else if (arg === "--storage") options.storage = value();
        else if (arg === "--code") options.code = value();
        else if (arg === "--interface") options.interface = value();
        else if (arg === "--address") options.address = value();
        else if (arg === "--port") options.port = Number(value());
        else if (arg === "--timeout") options.timeout = Number(value());
        else if (arg === "--for") options.for = Number(value());
        else if (arg === "--repeat") options.repeat = Number(value());
        else if (arg === "--strict-attestation") options.strict = true;
        else if (arg === "--session-keys") options.sessionKeys = value();
        else if (arg.startsWith("-")) fail(`unknown option '${arg}' (see --help)`, 2);
        else rest.push(arg);
    }
    const commands = ["commission", "read", "on", "off", "toggle", "subscribe", "remove-fabric"];
    if (rest.length !== 1 || !commands.includes(rest[0])) {
        fail(`say one command: ${commands.join(", ")} (see --help)`, 2);
    }
    options.command = rest[0];
    if (!options.storage) fail("give the controller's storage folder: --storage DIR", 2);
    if (!(options.timeout > 0)) fail("--timeout takes a number of seconds above 0", 2);
    if (!Number.isInteger(options.port) || options.port < 1 || options.port > 65535) {
        fail("--port takes a port number, 1 to 65535", 2);
    }
    if (options.command === "commission") {
        if (!options.code) fail("commission needs the manual pairing code: --code MANUAL", 2);
        options.code = options.code.replace(/-/g, "");
        if (!/^(\d{11}|\d{21})$/.test(options.code)) {
            fail("the manual pairing code has 11 or 21 digits (hyphens allowed)", 2);
        }
    } else if (options.code || options.address) {
        fail("--code and --address go with commission", 2);
    }
    if (!Number.isInteger(options.repeat) || options.repeat < 1) fail("--repeat takes a count of 1 or more", 2);
    if (options.repeat > 1 && !["read", "on", "off", "toggle"].includes(options.command)) {
        fail("--repeat goes with read, on, off and toggle", 2);
    }
    if (options.command === "subscribe") {
        if (!(options.for > 0)) fail("subscribe needs the time to watch: --for SECONDS", 2);
        if (options.for >= options.timeout) options.timeout = options.for + 30;
    } else if (options.for !== undefined) {
        fail("--for goes with subscribe", 2);
    }
    return options;
}

const options = parse(process.argv.slice(2));

if (options.sessionKeys) {
    // the same derivation as the session's own (its keys are private to it): the shared secret
    // and salt it is created from, HKDF-SHA256, 48 bytes
    const create = NodeSession.create;
    NodeSession.create = async function (config) {
        const info = Bytes.fromString(config.isResumption ? "SessionResumptionKeys" : "SessionKeys");
        const keys = Bytes.of(await config.crypto.createHkdfKey(config.sharedSecret, config.salt, info, 48));
        for (const [name, from] of [["i2r", 0], ["r2i", 16], ["challenge", 32]]) {
            appendFileSync(options.sessionKeys, `${name}=${Bytes.toHex(keys.slice(from, from + 16))}\n`);
        }
        return create.call(this, config);
    };
}
let step = "starting the controller";
const watchdog = setTimeout(
    () =>
        fail(
            `timed out after ${options.timeout} s while ${step}: is the device up and on the network of ` +
                `--interface${options.command === "commission" ? ", with its commissioning window open (hostlink matter commission)" : ""}?`,
        ),
    options.timeout * 1000,
);

// matter.js's log to standard error: standard output carries only the result lines
Logger.destinations.default.write = text => process.stderr.write(`${text}\n`);
const env = Environment.default;
env.vars.set("storage.path", options.storage);
env.vars.set("mdns.ipv4", false);
env.vars.set("log.level", process.env.MATTER_LOG_LEVEL ?? "warn");
if (options.interface) env.vars.set("mdns.networkInterface", options.interface);

const controller = await ServerNode.create(ServerNode.RootEndpoint.with(ControllerBehavior), {
    id: "controller",
    environment: env,
    network: { port: 0, ipv4: false },
    commissioning: { enabled: false },
    controller: { adminFabricLabel: "q73 tests", ble: false },
    basicInformation: { vendorId: 0xfff1, productId: 0x8001, vendorName: "q73 tests", productName: "controller" },
});

async function close(status) {
    clearTimeout(watchdog);
    try {
        await controller.close();
    } catch (e) {
        // closing is best effort: the result line is out already
    }
    process.exit(status);
}

function describeError(e) {
    let text = e?.message ?? String(e);
    for (let cause = e?.cause; cause; cause = cause.cause) text += `: ${cause.message ?? cause}`;
    return text.replace(/\s+/g, " ");
}

async function attestationPolicy(findings) {
    let proceed = true;
    for (const f of findings) {
        const accepted = !options.strict && acceptableFindings.has(f.type);
        proceed &&= accepted;
        console.log(`attestation finding=${f.type} level=${f.level} ${accepted ? "accepted" : "rejected"}: ${f.message}`);
    }
    return proceed ? true : "the device's attestation was rejected (see the findings above)";
}

// The device this controller commissioned last.
function peer() {
    const peers = [...controller.peers].filter(p => p.state.commissioning.peerAddress !== undefined);
    if (peers.length === 0) fail("no commissioned device in this storage folder; run commission first");
    return peers[peers.length - 1];
}

async function readOnOff(node) {
    const reports = node.interaction.read(Read(Read.Attribute({ endpoint: 1, cluster: OnOff, attributes: "onOff" })));
    for await (const chunk of reports) {
        for await (const report of chunk) {
            if (report.kind === "attr-value") return report.value;
            if (report.kind === "attr-status") throw new Error(`the device answered status ${report.status}`);
        }
    }
    throw new Error("the device's report held no On/Off value");
}

async function invoke(node, command) {
    const results = node.interaction.invoke(Invoke({ endpoint: 1, cluster: OnOff, command }));
    for await (const chunk of results) {
        for (const result of chunk) {
            if (result.kind === "cmd-status" && result.status !== 0) {
                throw new Error(`the device answered status ${result.status}`);
            }
        }
    }
}

async function run() {
    const started = performance.now();
    const ms = () => Math.round(performance.now() - started);
    step = "starting the controller";
    await controller.start();
    switch (options.command) {
        case "commission": {
            step = "commissioning";
            for (const old of [...controller.peers]) {
                // a device commissioned earlier in this folder (perhaps reset since) is forgotten
                await old.delete().catch(() => undefined);
            }
            const begun = performance.now();
            const commissioning = {
                pairingCode: options.code,
                onAttestationFailure: attestationPolicy,
                autoSubscribe: false,
                // discovery and PASE get half the time; the rest is for the commissioning itself
                timeout: (options.timeout * 1000) / 2,
            };
            let node;
            if (options.address) {
                const descriptor = { addresses: [{ type: "udp", ip: options.address, port: options.port }] };
                node = await controller.peers.forDescriptor(descriptor);
                await node.commission(commissioning);
            } else {
                node = await controller.peers.commission(commissioning);
            }
            const took = Math.round(performance.now() - begun);
            console.log(`commissioned peer=${node.id} node=${node.state.commissioning.peerAddress?.nodeId} ms=${took}`);
            break;
        }
        case "read": {
            step = "reading On/Off";
            const node = peer();
            for (let i = 0; i < options.repeat; i++) {
                const begun = performance.now();
                const value = await readOnOff(node);
                console.log(`read onoff=${value} ms=${(performance.now() - begun).toFixed(1)}`);
            }
            break;
        }
        case "on":
        case "off":
        case "toggle": {
            step = `invoking ${options.command}`;
            const node = peer();
            for (let i = 0; i < options.repeat; i++) {
                const begun = performance.now();
                await invoke(node, options.command);
                console.log(`invoked ${options.command} ms=${(performance.now() - begun).toFixed(1)}`);
            }
            break;
        }
        case "subscribe": {
            step = "subscribing to On/Off";
            const node = peer();
            const request = Subscribe(
                { keepSubscriptions: false, minIntervalFloor: 0, maxIntervalCeiling: 30_000 },
                Read.Attribute({ endpoint: 1, cluster: OnOff, attributes: "onOff" }),
            );
            request.updated = async reports => {
                for await (const chunk of reports) {
                    for await (const report of chunk) {
                        if (report.kind === "attr-value") console.log(`report onoff=${report.value}`);
                    }
                }
            };
            const subscription = await node.interaction.subscribe(request);
            console.log(`subscribed for=${options.for} id=${subscription.subscriptionId}`);
            step = "watching the subscription";
            await new Promise(resolve => setTimeout(resolve, options.for * 1000));
            await subscription.close();
            break;
        }
        case "remove-fabric": {
            step = "removing the fabric";
            await peer().decommission();
            console.log(`removed fabric ms=${ms()}`);
            break;
        }
    }
}

try {
    await run();
} catch (e) {
    console.log(`error: ${step} failed: ${describeError(e)}`);
    await close(1);
}
await close(0);
