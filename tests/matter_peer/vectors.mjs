// Computes protocol values with matter.js, the independent peer, for the device's unit tests to
// compare against: one request on the command line, "name=hex" lines on standard output.
//   node vectors.mjs spake2p PASSCODE SALT ITERATIONS CONTEXT X Y   (hex, scalars big-endian)
//   node vectors.mjs ccm KEY NONCE AAD PLAIN
//   node vectors.mjs tlv
//   node vectors.mjs im
//   node vectors.mjs certs
//   node vectors.mjs fabric                   (a fabric's identifiers as a CASE responder uses them)
//   node vectors.mjs sigma1
//   node vectors.mjs case EPH_KEY IPK SIGMA1 SIGMA2 DEVICE_NOC CONTROLLER_NOC CONTROLLER_ICAC|- CONTROLLER_KEY
//                                              (the controller's side of CASE after the device's Sigma2:
//                                               checks it, writes Sigma3, derives the session keys)
//   node vectors.mjs case-resume SECRET RANDOM RESUMPTION_ID [SIGMA2_RESUME]
//                                              (the initiator's resume MIC; with the device's Sigma2_Resume:
//                                               its MIC checked and the resumed session's keys)
//   node vectors.mjs dns-query NAME TYPE      (TYPE a number; a unicast-response question)
//   node vectors.mjs dns-decode PACKET        ("recordN=" lines: answers, then additional records)
//   node vectors.mjs report REPORT...         (ReportData messages; "E/C/A=ok" or "=error ..." per value,
//                                             decoded and validated with the data model's own types)
import { Bytes, DnsCodec, Spake2p, StandardCrypto } from "@matter/main";
import { CertificateAuthority, FabricBuilder, Icac, Noc, Rcac, TlvCaseSigma1, TlvCaseSigma2, TlvCaseSigma2Resume, TlvCaseSigma3,
    TlvEncryptedDataSigma2, TlvEncryptedDataSigma3, TlvSignedData } from "@matter/protocol";
import { EcdsaSignature, PrivateKey, PublicKey } from "@matter/main";
import { FabricIndex, NodeId, VendorId } from "@matter/main/types";
import { TlvArray, TlvBoolean, TlvByteString, TlvDataReport, TlvField, TlvInt32, TlvInvokeRequest, TlvInvokeResponse,
    TlvNullable, TlvObject, TlvOptionalField, TlvReadRequest, TlvString, TlvUInt16, TlvUInt64, TlvUInt8 } from "@matter/main/types";

const crypto = new StandardCrypto();
const hex = (b) => Bytes.toHex(Bytes.of(b));
const bytes = (h) => Bytes.fromHex(h);
const big = (h) => BigInt("0x" + h);
const scalar = (n) => n.toString(16).padStart(64, "0");
const out = (name, value) => console.log(`${name}=${value}`);

const [what, ...args] = process.argv.slice(2);
if (what === "spake2p") {
    const [pin, salt, iterations, context, x, y] = args;
    const pbkdf = { iterations: Number(iterations), salt: bytes(salt) };
    const { w0, w1 } = await Spake2p.computeW0W1(crypto, pbkdf, Number(pin));
    const { L } = await Spake2p.computeW0L(crypto, pbkdf, Number(pin));
    const prover = new Spake2p(crypto, bytes(context), big(x), w0);
    const verifier = new Spake2p(crypto, bytes(context), big(y), w0);
    const X = prover.computeX();
    const Y = verifier.computeY();
    const p = await prover.computeSecretAndVerifiersFromY(w1, X, Y);
    const v = await verifier.computeSecretAndVerifiersFromX(L, X, Y);
    out("w0", scalar(w0));
    out("w1", scalar(w1));
    out("L", hex(L));
    out("X", hex(X));
    out("Y", hex(Y));
    out("Ke", hex(p.Ke));
    out("Ke_verifier", hex(v.Ke));
    out("cA", hex(p.hAY));
    out("cB", hex(p.hBX));
} else if (what === "ccm") {
    const [key, nonce, aad, plain] = args;
    out("sealed", hex(crypto.encrypt(bytes(key), bytes(plain), bytes(nonce), bytes(aad))));
} else if (what === "tlv") {
    // A structure with every kind of element the device meets in practice.
    const Sample = TlvObject({
        name: TlvField(0, TlvString),
        count: TlvField(1, TlvUInt16),
        delta: TlvField(2, TlvInt32),
        on: TlvField(3, TlvBoolean),
        blob: TlvField(4, TlvByteString),
        node: TlvField(5, TlvUInt64),
        list: TlvField(6, TlvArray(TlvUInt8)),
        nothing: TlvField(7, TlvNullable(TlvUInt8)),
        inner: TlvField(8, TlvObject({ label: TlvField(0, TlvString), absent: TlvOptionalField(1, TlvUInt8) })),
    });
    out("sample", hex(Sample.encode({
        name: "Küche", count: 300, delta: -70000, on: true, blob: bytes("deadbeef"), node: 0x1122334455667788n,
        list: [1, 2, 250], nothing: null, inner: { label: "x" },
    })));
} else if (what === "im") {
    // Interaction model messages of an On/Off light, as matter.js writes them.
    const rev = { interactionModelRevision: 12 };
    out("read", hex(TlvReadRequest.encode({
        attributeRequests: [{ endpointId: 1, clusterId: 6, attributeId: 0 }, { endpointId: 0, clusterId: 0x28 }],
        isFabricFiltered: true, ...rev,
    })));
    out("invoke", hex(TlvInvokeRequest.encode({
        suppressResponse: false, timedRequest: false,
        invokeRequests: [{ commandPath: { endpointId: 1, clusterId: 6, commandId: 2 },
            commandFields: TlvObject({}).encodeTlv({}) }],
        ...rev,
    })));
    out("report", hex(TlvDataReport.encode({
        subscriptionId: 0x11223344,
        attributeReports: [{ attributeData: { dataVersion: 0xab, path: { endpointId: 1, clusterId: 6, attributeId: 0 },
            data: TlvBoolean.encodeTlv(true) } }],
        suppressResponse: true, ...rev,
    })));
    out("invoke_response", hex(TlvInvokeResponse.encode({
        suppressResponse: false,
        invokeResponses: [{ status: { commandPath: { endpointId: 1, clusterId: 6, commandId: 2 }, status: { status: 0 } } }],
        ...rev,
    })));
} else if (what === "report") {
    // Each attribute value of the device's reports, decoded with the type the data model gives it.
    const { Matter } = await import("@matter/main/model");
    const { TlvOfModel } = await import("@matter/main/types");
    for (const message of args) {
        const report = TlvDataReport.decode(bytes(message));
        for (const { attributeData } of report.attributeReports ?? []) {
            if (attributeData === undefined) continue;
            const { path: { endpointId, clusterId, attributeId, listIndex }, data } = attributeData;
            const name = `${endpointId}/${clusterId}/${attributeId}${listIndex === null ? "+" : ""}`;
            try {
                const model = Matter.clusters(clusterId)?.attributes(attributeId) ?? Matter.attributes(attributeId);
                if (model === undefined) throw new Error("not in the data model");
                let schema = TlvOfModel(model);
                if (listIndex === null) schema = schema.elementSchema;
                schema.validate(schema.decodeTlv(data));
                out(name, "ok");
            } catch (e) {
                out(name, `error ${e.message}`);
            }
        }
    }
} else if (what === "certs") {
    // A fabric's certificates as a matter.js commissioner makes them: root, intermediate, a
    // node's operational certificate with a CASE tag; TLV and DER of each.
    const ca = await CertificateAuthority.create(crypto, true);
    const rcac = Rcac.fromTlv(ca.rootCert);
    const icac = Icac.fromTlv(ca.icacCert);
    const nocTlv = await ca.generateNoc(rcac.cert.ellipticCurvePublicKey, 0x1122334455667788n, 0x00000000abcd0001n, [0x00010002]);
    const noc = Noc.fromTlv(Bytes.of(nocTlv));
    out("rcac", hex(ca.rootCert));
    out("rcac_der", hex(rcac.asSignedDer()));
    out("icac", hex(ca.icacCert));
    out("icac_der", hex(icac.asSignedDer()));
    out("noc", hex(nocTlv));
    out("noc_der", hex(noc.asSignedDer()));
} else if (what === "fabric") {
    // A fabric joined as matter.js does: its compressed id, operational IPK and the destination
    // id of node 0xABCD0001 for a given initiator random.
    const ca = await CertificateAuthority.create(crypto, false);
    const builder = await FabricBuilder.create(crypto);
    const noc = await ca.generateNoc(builder.publicKey, 0x1122334455667788n, NodeId(0xabcd0001n));
    await builder.setRootCert(ca.rootCert);
    await builder.setOperationalCert(Bytes.of(noc));
    builder.setRootVendorId(VendorId(0xfff1));
    builder.setRootNodeId(NodeId(1));
    const epochKey = "000102030405060708090a0b0c0d0e0f";
    builder.setIdentityProtectionKey(bytes(epochKey));
    const fabric = await builder.build(FabricIndex(1));
    const random = "11".repeat(32);
    const [destination] = await fabric.destinationIdsFor(NodeId(0xabcd0001n), bytes(random));
    out("rcac", hex(ca.rootCert));
    out("noc", hex(noc));
    out("epoch_key", epochKey);
    out("random", random);
    out("compressed_fabric_id", fabric.globalId.toString(16).padStart(16, "0"));
    out("ipk", hex(fabric.operationalIdentityProtectionKey));
    out("destination_id", hex(destination));
} else if (what === "sigma1") {
    out("sigma1", hex(TlvCaseSigma1.encode({
        initiatorRandom: bytes("22".repeat(32)), initiatorSessionId: 0x1234, destinationId: bytes("33".repeat(32)),
        initiatorEcdhPublicKey: bytes("04" + "44".repeat(64)),
        initiatorSessionParams: { idleInterval: 5000, activeInterval: 300 },
        resumptionId: bytes("55".repeat(16)), initiatorResumeMic: bytes("66".repeat(16)),
    })));
} else if (what === "case") {
    const [ephKey, ipk, sigma1Hex, sigma2Hex, deviceNoc, controllerNoc, controllerIcac, controllerKey] = args;
    const sigma1 = bytes(sigma1Hex), sigma2Bytes = bytes(sigma2Hex);
    const eph = PrivateKey(bytes(ephKey));
    const sigma2 = TlvCaseSigma2.decode(sigma2Bytes);
    const shared = await crypto.generateDhSecret(eph, PublicKey(sigma2.responderEcdhPublicKey));
    const s2k = await crypto.createHkdfKey(shared, Bytes.concat(bytes(ipk), sigma2.responderRandom,
        sigma2.responderEcdhPublicKey, await crypto.computeHash(sigma1)), Bytes.fromString("Sigma2"));
    const tbe2 = TlvEncryptedDataSigma2.decode(crypto.decrypt(s2k, sigma2.encrypted, Bytes.fromString("NCASE_Sigma2N")));
    const tbs2 = TlvSignedData.encode({ responderNoc: tbe2.responderNoc, responderIcac: tbe2.responderIcac,
        responderPublicKey: sigma2.responderEcdhPublicKey, initiatorPublicKey: eph.publicBits });
    await crypto.verifyEcdsa(PublicKey(Noc.fromTlv(tbe2.responderNoc).cert.ellipticCurvePublicKey), tbs2,
        new EcdsaSignature(tbe2.signature));
    out("sigma2", "verified");
    out("responder_session_id", sigma2.responderSessionId.toString(16));
    out("responder_noc", hex(tbe2.responderNoc));
    out("resumption_id", hex(tbe2.resumptionId));
    const icac = controllerIcac === "-" ? undefined : bytes(controllerIcac);
    const tbs3 = TlvSignedData.encode({ responderNoc: bytes(controllerNoc), responderIcac: icac,
        responderPublicKey: eph.publicBits, initiatorPublicKey: sigma2.responderEcdhPublicKey });
    const signature = await crypto.signEcdsa(PrivateKey(bytes(controllerKey)), tbs3);
    const s3k = await crypto.createHkdfKey(shared, Bytes.concat(bytes(ipk), await crypto.computeHash([sigma1, sigma2Bytes])),
        Bytes.fromString("Sigma3"));
    const tbe3 = TlvEncryptedDataSigma3.encode({ responderNoc: bytes(controllerNoc), responderIcac: icac,
        signature: signature.bytes });
    const sigma3 = TlvCaseSigma3.encode({ encrypted: crypto.encrypt(s3k, tbe3, Bytes.fromString("NCASE_Sigma3N")) });
    out("sigma3", hex(sigma3));
    out("session_keys", hex(await crypto.createHkdfKey(shared, Bytes.concat(bytes(ipk),
        await crypto.computeHash([sigma1, sigma2Bytes, sigma3])), Bytes.fromString("SessionKeys"), 48)));
} else if (what === "case-resume") {
    const [secretHex, randomHex, idHex, sigma2ResumeHex] = args;
    const secret = bytes(secretHex), random = bytes(randomHex);
    const s1k = await crypto.createHkdfKey(secret, Bytes.concat(random, bytes(idHex)), Bytes.fromString("Sigma1_Resume"));
    out("initiator_resume_mic", hex(crypto.encrypt(s1k, new Uint8Array(0), Bytes.fromString("NCASE_SigmaS1"))));
    if (sigma2ResumeHex !== undefined) {
        const resume = TlvCaseSigma2Resume.decode(bytes(sigma2ResumeHex));
        const s2k = await crypto.createHkdfKey(secret, Bytes.concat(random, resume.resumptionId),
            Bytes.fromString("Sigma2_Resume"));
        crypto.decrypt(s2k, resume.resumeMic, Bytes.fromString("NCASE_SigmaS2"));
        out("sigma2_resume", "verified");
        out("responder_session_id", resume.responderSessionId.toString(16));
        out("session_keys", hex(await crypto.createHkdfKey(secret, Bytes.concat(random, bytes(idHex)),
            Bytes.fromString("SessionResumptionKeys"), 48)));
    }
} else if (what === "dns-query") {
    const [name, type] = args;
    out("query", hex(DnsCodec.encode({ transactionId: 0, messageType: 0,
        queries: [{ name, recordType: Number(type), recordClass: 1, uniCastResponse: true }] })));
} else if (what === "dns-decode") {
    const message = DnsCodec.decode(bytes(args[0]));
    if (message === undefined) {
        out("invalid", "1");
    } else {
        const show = (v) => typeof v === "string" ? v : Array.isArray(v) ? v.map((e) => Bytes.toString(e)).join(",")
            : typeof v === "object" ? `${v.priority} ${v.weight} ${v.port} ${v.target}` : String(v);
        [...message.answers, ...message.additionalRecords].forEach((r, i) =>
            out(`record${i}`, `${r.name} ${r.recordType} ${show(r.value)}`));
    }
} else {
    console.error(`vectors.mjs: unknown request "${what}" (spake2p, ccm, tlv, im, certs, fabric, sigma1, case, case-resume, dns-query, dns-decode or report)`);
    process.exit(64);
}
