/* Matter TLV certificates: decoding, their X.509 DER form, signature checks. */
#include "matter_cert.h"

#include <string.h>

#include "kelo/core/check.h"
#include "matter_tlv.h"
#include "mbedtls/bignum.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/sha256.h"

namespace {

/* ---- a forward DER writer: a constructed element's length is fixed up when it closes ---- */

struct Der {
    uint8_t* buf;
    size_t size;
    // Stays at or below size in every method here, so size - pos cannot wrap round.
    size_t pos;
    // Sticky: the first write that does not fit clears it and later writes do nothing. Callers can
    // therefore emit a whole structure and test ok once at the end.
    bool ok;
    // Content start of each element still open, innermost last. Closing an inner element moves
    // only bytes behind its own start, so the outer positions stay right.
    size_t open[8];
    int depth;

    void byte(uint8_t b) {
        if(!ok || pos >= size) {
            ok = false;
            return;
        }
        buf[pos++] = b;
    }
    void bytes(const uint8_t* p, size_t n) {
        // Comparing n with the room left, instead of pos + n with size, cannot overflow for a huge
        // n.
        if(!ok || size - pos < n) {
            ok = false;
            return;
        }
        // memcpy must not be given a null pointer even for zero bytes, so an empty value skips it.
        if(n) memcpy(buf + pos, p, n);
        pos += n;
    }
    // DER wants the shortest length form: 65 is written as 41, 200 as 81 C8 and 300 as 82 01 2C.
    void length(size_t n) {
        if(n < 0x80) {
            byte((uint8_t)n);
        } else if(n < 0x100) {
            byte(0x81);
            byte((uint8_t)n);
        } else {
            byte(0x82);
            byte((uint8_t)(n >> 8));
            byte((uint8_t)n);
        }
    }
    // For content whose size is known up front; the length goes out in its final form, so nothing
    // has to be moved later.
    void primitive(uint8_t tag, const uint8_t* p, size_t n) {
        byte(tag);
        length(n);
        bytes(p, n);
    }
    // Opens an element of yet unknown length. Every begin() needs its end(), and the stack is
    // pushed even when ok is already false, so the pairs still match after a failed write.
    void begin(uint8_t tag) {
        kelo_check(depth < 8, "DER: nested too deep");
        byte(tag);
        byte(0); /* one length byte reserved */
        open[depth++] = pos;
    }
    // Closes the innermost open element: measures what was written since begin(), widens the
    // length field if one byte is not enough, then fills it in. The stack is popped before ok is
    // tested to keep begin() and end() paired.
    void end() {
        kelo_check(depth > 0);
        const size_t start = open[--depth];
        if(!ok) return;
        const size_t n = pos - start;
        // Length bytes needed beyond the reserved one: none up to 127 bytes of content, one up to
        // 255, two above that.
        const size_t extra = n < 0x80 ? 0 : n < 0x100 ? 1 : 2;
        if(extra) {
            if(size - pos < extra) {
                ok = false;
                return;
            }
            // Source and target overlap, hence memmove. With 200 bytes of content everything
            // shifts up by one, and the gap together with the reserved byte takes 81 C8.
            memmove(buf + start + extra, buf + start, n);
            pos += extra;
        }
        // start was taken just after the reserved byte, so the length field begins one byte before
        // it.
        uint8_t* l = buf + start - 1;
        if(extra == 0) {
            l[0] = (uint8_t)n;
        } else if(extra == 1) {
            l[0] = 0x81;
            l[1] = (uint8_t)n;
        } else {
            l[0] = 0x82;
            l[1] = (uint8_t)(n >> 8);
            l[2] = (uint8_t)n;
        }
    }
};

// The OID tables hold content bytes only, without tag and length. The DER writer and the DER
// reader below share them, so a change here affects both directions.
const uint8_t kOidEcdsaSha256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
const uint8_t kOidEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const uint8_t kOidPrime256v1[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
// The arc 37244 is 2, 34, 124 in base 128, which gives 82 a2 7c. One more byte, 1 to 6, follows
// this prefix and selects the attribute.
const uint8_t kOidMatterPrefix[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0xa2, 0x7c, 0x01}; /* 1.3.6.1.4.1.37244.1 */
const uint8_t kOidDomainComponent[] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xf2, 0x2c, 0x64, 0x01, 0x19};
/* The last byte of the X.520 attribute OIDs 2.5.4.x, by TLV tag 1..15. */
const uint8_t kX520[16] = {0, 3, 4, 5, 6, 7, 8, 10, 11, 12, 41, 42, 43, 44, 46, 65};
const uint8_t kOidExtBase[] = {0x55, 0x1d}; /* 2.5.29.x */
const uint8_t kOidKeyPurpose[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03}; /* 1.3.6.1.5.5.7.3.x */
// Last OID arc by TLV purpose number: purpose 5 maps to arc 8, for example. Index 0 is a filler,
// since purposes start at 1, and both directions begin their range at 1.
const uint8_t kKeyPurpose[7] = {0, 1, 2, 3, 4, 8, 9};

MatterTlvTag ctx(uint8_t n) { return matter_tlv_tag_context(n); }

// Reads a name list into dn, the reader standing on the list element. On success the reader has
// left the list, so the caller can go straight to the next field. On failure it may still be
// inside, and dn may be partly filled.
bool read_dn(MatterTlvReader* r, MatterCertDn* dn) {
    if(matter_tlv_reader_type(r) != MatterTlvTypeList || matter_tlv_enter_container(r) != MatterTlvStatusOk) return false;
    dn->count = 0;
    MatterTlvStatus s;
    while((s = matter_tlv_next(r)) == MatterTlvStatusOk) {
        const MatterTlvTag t = matter_tlv_reader_tag(r);
        if(t.kind != MatterTlvTagKindContext || dn->count == MATTER_CERT_MAX_NAMES) return false;
        MatterCertName* n = &dn->names[dn->count++];
        // Clearing the entry leaves value at 0 for text attributes and text at null for numeric
        // ones.
        memset(n, 0, sizeof *n);
        n->tag = (uint8_t)t.number;
        // Bit 7 of the tag marks a text attribute held as PrintableString; the low seven bits name
        // the attribute. The full tag is kept because put_dn needs the flag to pick the same
        // string type again.
        const uint8_t base = n->tag & 0x7F;
        // Numeric attributes have no string type, so one carrying the flag matches neither branch
        // and is refused.
        if(base >= MatterCertDnNodeId && base <= MatterCertDnNocCat && !(n->tag & 0x80)) {
            if(matter_tlv_get_uint(r, &n->value) != MatterTlvStatusOk) return false;
            // put_dn writes this attribute as eight hex digits, that is 32 bits; a larger value
            // would lose its upper digits there.
            if(base == MatterCertDnNocCat && n->value > UINT32_MAX) return false;
        } else if(base >= MatterCertDnCommonName && base <= MatterCertDnDomainComponent) {
            const char* text = nullptr;
            if(matter_tlv_get_utf8(r, &text, &n->text_len) != MatterTlvStatusOk) return false;
            n->text = (const uint8_t*)text;
        } else {
            return false;
        }
    }
    // The loop also stops on a reader error, so only a proper end of the list counts as success.
    return s == MatterTlvStatusEnd && matter_tlv_exit_container(r) == MatterTlvStatusOk;
}

/* Days since 1970-01-01 to a civil date. */
void civil(int64_t days, int* y, int* m, int* d) {
    // Moves the origin to 0000-03-01. With years starting in March the leap day falls at the end
    // of a year, and no month length depends on it.
    days += 719468;
    // 146097 days make one 400-year cycle. The adjustment for negative input turns C++'s
    // truncating division into rounding down.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = (unsigned)(days - era * 146097);
    // For 2000-01-01, day 10957: the shifted count is 730425, era 4 and day of era 146037. That
    // gives year of era 399, day of year 306 and month index 10, so January 1. January and
    // February belong to the next civil year, hence 1600 + 399 + 1 = 2000.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
    *y = (int)(yoe + era * 400 + (*m <= 2));
}

// Writes exactly n decimal digits from the right, padded with zeros: 7 in two digits becomes 07.
// Digits above the n lowest are dropped.
void put_digits(uint8_t* p, unsigned v, int n) {
    for(int i = n - 1; i >= 0; i--) {
        p[i] = (uint8_t)('0' + v % 10);
        v /= 10;
    }
}

/* UTCTime up to 2049, GeneralizedTime after; 0 as not-after means no expiry. */
void put_time(Der* der, uint32_t matter_seconds, bool not_after) {
    // Only the not-after field gives zero this meaning. As not-before, zero is the plain date
    // 2000-01-01 and comes out as 000101000000Z.
    if(not_after && matter_seconds == 0) {
        static const char kNever[] = "99991231235959Z";
        der->primitive(0x18, (const uint8_t*)kNever, 15);
        return;
    }
    // Shifts from seconds since 2000 to seconds since 1970, which civil() expects after division
    // into days. The 64-bit type is needed because the sum can exceed 32 bits.
    const int64_t unix_seconds = (int64_t)matter_seconds + 946684800;
    int y, m, d;
    civil(unix_seconds / 86400, &y, &m, &d);
    const unsigned sod = (unsigned)(unix_seconds % 86400);
    uint8_t t[15];
    size_t n = 0;
    if(y < 2050) {
        put_digits(t, (unsigned)(y % 100), 2);
        n = 2;
    } else {
        put_digits(t, (unsigned)y, 4);
        n = 4;
    }
    put_digits(t + n, (unsigned)m, 2);
    put_digits(t + n + 2, (unsigned)d, 2);
    put_digits(t + n + 4, sod / 3600, 2);
    put_digits(t + n + 6, sod / 60 % 60, 2);
    put_digits(t + n + 8, sod % 60, 2);
    t[n + 10] = 'Z';
    // The year takes 2 or 4 bytes, then come ten digits and the Z, so the content is 13 bytes for
    // UTCTime (0x17) and 15 for GeneralizedTime (0x18).
    der->primitive(y < 2050 ? 0x17 : 0x18, t, n + 11);
}

// Writes each attribute as a SET of its own holding one OID and value pair, in the order of dn.
// The order must not be changed: the signature covers these bytes.
void put_dn(Der* der, const MatterCertDn* dn) {
    der->begin(0x30);
    for(size_t i = 0; i < dn->count; i++) {
        const MatterCertName* n = &dn->names[i];
        const uint8_t base = n->tag & 0x7F;
        der->begin(0x31);
        der->begin(0x30);
        // Relies on the numeric attribute tags lying above all text tags and being consecutive,
        // since the last OID byte is computed from the distance to the first of them.
        if(base >= MatterCertDnNodeId) {
            uint8_t oid[sizeof kOidMatterPrefix + 1];
            memcpy(oid, kOidMatterPrefix, sizeof kOidMatterPrefix);
            oid[sizeof kOidMatterPrefix] = (uint8_t)(base - MatterCertDnNodeId + 1);
            der->primitive(0x06, oid, sizeof oid);
            /* Matter's numbers are upper-case hexadecimal text: 16 digits, 8 for a CAT. */
            const int digits = base == MatterCertDnNocCat ? 8 : 16;
            uint8_t text[16];
            for(int k = 0; k < digits; k++) {
                // Takes the digits from the top. With eight digits and the value 0xABCD0001, k = 0
                // shifts by 28 and gives A, while k = 7 shifts by 0 and gives 1.
                const unsigned nib = (unsigned)(n->value >> (4 * (digits - 1 - k))) & 15;
                text[k] = (uint8_t)(nib < 10 ? '0' + nib : 'A' + nib - 10);
            }
            der->primitive(0x0c, text, (size_t)digits);
        } else if(base == MatterCertDnDomainComponent) {
            der->primitive(0x06, kOidDomainComponent, sizeof kOidDomainComponent);
            der->primitive(0x16, n->text, n->text_len);
        } else {
            // read_dn lets only known tags through, which keeps base inside the table here. TLV
            // tag 7, for instance, becomes the OID 2.5.4.10.
            const uint8_t oid[3] = {0x55, 0x04, kX520[base]};
            der->primitive(0x06, oid, sizeof oid);
            der->primitive((n->tag & 0x80) ? 0x13 : 0x0c, n->text, n->text_len);
        }
        der->end();
        der->end();
    }
    der->end();
}

// Starts an extension and leaves two elements open, the SEQUENCE and the OCTET STRING that wraps
// the value. The caller writes the value and then calls put_ext_footer, which closes both.
void put_ext_header(Der* der, uint8_t last, bool critical) {
    der->begin(0x30);
    const uint8_t oid[3] = {kOidExtBase[0], kOidExtBase[1], last};
    der->primitive(0x06, oid, sizeof oid);
    // DER leaves out a field that has its default value, so a non-critical extension carries no
    // BOOLEAN at all.
    if(critical) {
        const uint8_t t = 0xFF;
        der->primitive(0x01, &t, 1);
    }
    der->begin(0x04);
}

void put_ext_footer(Der* der) {
    der->end();
    der->end();
}

/* Rebuilds the extensions from their TLV list, in order. */
bool put_extensions(Der* der, const MatterCert* cert) {
    // Walks the raw certificate again with a reader of its own, because MatterCert holds just a
    // few extension values. The buffer behind cert->tlv must therefore still be alive and
    // unchanged.
    MatterTlvReader r;
    matter_tlv_reader_init(&r, cert->tlv, cert->tlv_len);
    if(matter_tlv_next(&r) != MatterTlvStatusOk || matter_tlv_enter_container(&r) != MatterTlvStatusOk ||
       matter_tlv_find(&r, ctx(10)) != MatterTlvStatusOk || matter_tlv_enter_container(&r) != MatterTlvStatusOk) {
        return false;
    }
    der->begin(0xa3);
    der->begin(0x30);
    MatterTlvStatus s;
    while((s = matter_tlv_next(&r)) == MatterTlvStatusOk) {
        const MatterTlvTag t = matter_tlv_reader_tag(&r);
        if(t.kind != MatterTlvTagKindContext) return false;
        switch(t.number) {
        case 1: { /* basic constraints */
            // The TLV structure is not entered here; is_ca and the path length come from cert,
            // where matter_cert_decode put them.
            put_ext_header(der, 0x13, true);
            der->begin(0x30);
            // False is the default for this BOOLEAN, so it is omitted for a certificate that is
            // not a CA.
            if(cert->is_ca) {
                const uint8_t v = 0xFF;
                der->primitive(0x01, &v, 1);
            }
            if(cert->has_path_len) der->primitive(0x02, &cert->path_len, 1);
            der->end();
            put_ext_footer(der);
            break;
        }
        case 2: { /* key usage: bit i of the TLV value is bit i of the BIT STRING */
            // TLV counts bits from the lowest, a BIT STRING from the highest of the first byte, so
            // the order is mirrored. Key usage 0x60 has bits 5 and 6 set and gives 0x0600, content
            // byte 06.
            uint16_t bits = 0;
            for(int i = 0; i < 9; i++) {
                if(cert->key_usage & (1u << i)) bits |= (uint16_t)(0x8000u >> i);
            }
            // The ninth usage bit is the only one that needs a second content byte.
            const size_t n = (cert->key_usage & 0x100) ? 2 : 1;
            int unused = 0;
            // DER drops trailing zero bits and states how many in the first content byte. For
            // 0x0600 in one byte the last bit is clear and the one before it set, so unused is 1
            // and the content is 01 06. Without the guard a value of zero would never end the
            // loop.
            if(bits) {
                while(!(bits & (0x8000u >> (8 * n - 1 - unused)))) unused++;
            }
            const uint8_t v[3] = {(uint8_t)unused, (uint8_t)(bits >> 8), (uint8_t)bits};
            put_ext_header(der, 0x0f, true);
            der->primitive(0x03, v, 1 + n);
            put_ext_footer(der);
            break;
        }
        case 3: { /* extended key usage */
            if(matter_tlv_enter_container(&r) != MatterTlvStatusOk) return false;
            put_ext_header(der, 0x25, true);
            der->begin(0x30);
            while((s = matter_tlv_next(&r)) == MatterTlvStatusOk) {
                uint8_t purpose = 0;
                // The range check also keeps the index inside kKeyPurpose.
                if(matter_tlv_get_u8(&r, &purpose) != MatterTlvStatusOk || purpose < 1 || purpose > 6) return false;
                uint8_t oid[sizeof kOidKeyPurpose + 1];
                memcpy(oid, kOidKeyPurpose, sizeof kOidKeyPurpose);
                oid[sizeof kOidKeyPurpose] = kKeyPurpose[purpose];
                der->primitive(0x06, oid, sizeof oid);
            }
            if(s != MatterTlvStatusEnd || matter_tlv_exit_container(&r) != MatterTlvStatusOk) return false;
            der->end();
            put_ext_footer(der);
            break;
        }
        case 4:
        case 5: { /* subject and authority key identifiers */
            const uint8_t* id = nullptr;
            size_t n = 0;
            if(matter_tlv_get_bytes(&r, &id, &n) != MatterTlvStatusOk || n != 20) return false;
            put_ext_header(der, t.number == 4 ? 0x0e : 0x23, false);
            // The subject identifier is a bare OCTET STRING. The authority identifier sits in a
            // SEQUENCE under context tag 0, which is the byte 0x80.
            if(t.number == 4) {
                der->primitive(0x04, id, n);
            } else {
                der->begin(0x30);
                der->primitive(0x80, id, n);
                der->end();
            }
            put_ext_footer(der);
            break;
        }
        case 6: { /* an extension Matter has no field for: its DER as is */
            const uint8_t* raw = nullptr;
            size_t n = 0;
            if(matter_tlv_get_bytes(&r, &raw, &n) != MatterTlvStatusOk) return false;
            // The stored bytes already are the whole extension, its SEQUENCE header included, so
            // no put_ext_header or footer goes round them.
            der->bytes(raw, n);
            break;
        }
        default: return false;
        }
    }
    if(s != MatterTlvStatusEnd) return false;
    der->end();
    der->end();
    return true;
}

// Writes the part of the certificate that is signed. matter_cert_verify hashes this output, so
// every byte has to equal what the issuer signed; a different order, string type or length form
// would make a good signature fail.
MatterCertStatus write_tbs(Der* der, const MatterCert* cert) {
    der->begin(0x30);
    der->begin(0xa0);
    // X.509 numbers its versions from zero, so 2 stands for version 3.
    const uint8_t v3 = 2;
    der->primitive(0x02, &v3, 1);
    der->end();
    // The serial is written as stored, since the TLV form keeps the content bytes of the INTEGER
    // unchanged.
    der->primitive(0x02, cert->serial, cert->serial_len);
    der->begin(0x30);
    der->primitive(0x06, kOidEcdsaSha256, sizeof kOidEcdsaSha256);
    der->end();
    put_dn(der, &cert->issuer);
    der->begin(0x30);
    put_time(der, cert->not_before, false);
    put_time(der, cert->not_after, true);
    der->end();
    put_dn(der, &cert->subject);
    der->begin(0x30);
    der->begin(0x30);
    der->primitive(0x06, kOidEcPublicKey, sizeof kOidEcPublicKey);
    der->primitive(0x06, kOidPrime256v1, sizeof kOidPrime256v1);
    der->end();
    // The key's BIT STRING has a fixed size, so its header is written directly: 66 bytes are one
    // byte for zero unused bits and the 65-byte point.
    der->byte(0x03);
    der->length(66);
    der->byte(0x00);
    der->bytes(cert->public_key, 65);
    der->end();
    // A bad extension list is reported as malformed at once. Lack of room shows up only in
    // der->ok, tested after everything is written.
    if(!put_extensions(der, cert)) return MatterCertStatusErrorMalformed;
    der->end();
    return der->ok ? MatterCertStatusOk : MatterCertStatusErrorBufferTooSmall;
}

/* A 32-byte big-endian number as a DER INTEGER (leading zeros dropped, a zero added before a
 * high bit). */
void put_integer(Der* der, const uint8_t* v) {
    // The search for leading zeros stops at index 31, so the number zero still keeps one byte and
    // becomes 02 01 00.
    size_t i = 0;
    while(i < 31 && v[i] == 0) i++;
    der->byte(0x02);
    // A set top bit would make the INTEGER negative. For 00 00 80 and so on, i is 2, a zero is put
    // in front and the length is 32 - 2 + 1 = 31.
    const bool pad = v[i] & 0x80;
    der->length(32 - i + pad);
    if(pad) der->byte(0);
    der->bytes(v + i, 32 - i);
}

}  // namespace

extern "C" {

// Decodes and checks a TLV certificate without verifying its signature. cert keeps a pointer to
// tlv, so the caller must hold that buffer unchanged for as long as cert is used. After a failure
// cert may be partly filled and must not be used.
MatterCertStatus matter_cert_decode(const uint8_t* tlv, size_t len, MatterCert* cert) {
    kelo_check(cert != nullptr && (tlv != nullptr || len == 0));
    memset(cert, 0, sizeof *cert);
    if(len > MATTER_CERT_TLV_MAX) return MatterCertStatusErrorUnsupported;
    MatterTlvReader r;
    matter_tlv_reader_init(&r, tlv, len);
    if(matter_tlv_next(&r) != MatterTlvStatusOk || matter_tlv_reader_type(&r) != MatterTlvTypeStructure ||
       matter_tlv_enter_container(&r) != MatterTlvStatusOk) {
        return MatterCertStatusErrorMalformed;
    }
    /* The fields come in this order, all of them. */
    uint8_t algo = 0;
    const uint8_t* p = nullptr;
    size_t n = 0;
    if(matter_tlv_next_tagged(&r, ctx(1)) != MatterTlvStatusOk ||
       matter_tlv_get_bytes(&r, &cert->serial, &cert->serial_len) != MatterTlvStatusOk || cert->serial_len == 0 ||
       cert->serial_len > 20) {
        return MatterCertStatusErrorMalformed;
    }
    if(matter_tlv_next_tagged(&r, ctx(2)) != MatterTlvStatusOk || matter_tlv_get_u8(&r, &algo) != MatterTlvStatusOk) {
        return MatterCertStatusErrorMalformed;
    }
    // A readable field with an algorithm number other than 1 is unsupported, not malformed. Number
    // 1 is the one matter_cert_from_der writes for ECDSA with SHA-256.
    if(algo != 1) return MatterCertStatusErrorUnsupported;
    if(matter_tlv_next_tagged(&r, ctx(3)) != MatterTlvStatusOk || !read_dn(&r, &cert->issuer) ||
       matter_tlv_next_tagged(&r, ctx(4)) != MatterTlvStatusOk || matter_tlv_get_u32(&r, &cert->not_before) != MatterTlvStatusOk ||
       matter_tlv_next_tagged(&r, ctx(5)) != MatterTlvStatusOk || matter_tlv_get_u32(&r, &cert->not_after) != MatterTlvStatusOk ||
       matter_tlv_next_tagged(&r, ctx(6)) != MatterTlvStatusOk || !read_dn(&r, &cert->subject)) {
        return MatterCertStatusErrorMalformed;
    }
    if(matter_tlv_next_tagged(&r, ctx(7)) != MatterTlvStatusOk || matter_tlv_get_u8(&r, &algo) != MatterTlvStatusOk) {
        return MatterCertStatusErrorMalformed;
    }
    if(algo != 1) return MatterCertStatusErrorUnsupported;
    if(matter_tlv_next_tagged(&r, ctx(8)) != MatterTlvStatusOk || matter_tlv_get_u8(&r, &algo) != MatterTlvStatusOk) {
        return MatterCertStatusErrorMalformed;
    }
    if(algo != 1) return MatterCertStatusErrorUnsupported;
    // 65 bytes starting with 0x04 are an uncompressed point: the marker and two 32-byte
    // coordinates. Whether the point lies on the curve is tested only when a signature is
    // verified.
    if(matter_tlv_next_tagged(&r, ctx(9)) != MatterTlvStatusOk || matter_tlv_get_bytes(&r, &p, &n) != MatterTlvStatusOk ||
       n != 65 || p[0] != 0x04) {
        return MatterCertStatusErrorMalformed;
    }
    memcpy(cert->public_key, p, 65);
    // Has to be set before the trial encoding at the end, because put_extensions reads the list
    // from here.
    cert->tlv = tlv;
    cert->tlv_len = len;
    if(matter_tlv_next_tagged(&r, ctx(10)) != MatterTlvStatusOk || matter_tlv_reader_type(&r) != MatterTlvTypeList ||
       matter_tlv_enter_container(&r) != MatterTlvStatusOk) {
        return MatterCertStatusErrorMalformed;
    }
    /* The fields the DER form needs beyond the raw list. */
    MatterTlvStatus s;
    while((s = matter_tlv_next(&r)) == MatterTlvStatusOk) {
        const MatterTlvTag t = matter_tlv_reader_tag(&r);
        if(t.kind != MatterTlvTagKindContext) return MatterCertStatusErrorMalformed;
        if(t.number == 1) {
            if(matter_tlv_enter_container(&r) != MatterTlvStatusOk) return MatterCertStatusErrorMalformed;
            MatterTlvStatus bs;
            while((bs = matter_tlv_next(&r)) == MatterTlvStatusOk) {
                const MatterTlvTag bt = matter_tlv_reader_tag(&r);
                if(bt.number == 1 && matter_tlv_get_bool(&r, &cert->is_ca) != MatterTlvStatusOk) return MatterCertStatusErrorMalformed;
                if(bt.number == 2) {
                    if(matter_tlv_get_u8(&r, &cert->path_len) != MatterTlvStatusOk) return MatterCertStatusErrorMalformed;
                    // Kept apart from the value, since a path length of 0 is a real limit and
                    // differs from having none.
                    cert->has_path_len = true;
                }
            }
            if(bs != MatterTlvStatusEnd || matter_tlv_exit_container(&r) != MatterTlvStatusOk) return MatterCertStatusErrorMalformed;
        } else if(t.number == 2) {
            // Nine usage bits are defined, and put_extensions converts just those nine.
            if(matter_tlv_get_u16(&r, &cert->key_usage) != MatterTlvStatusOk || cert->key_usage > 0x1FF) {
                return MatterCertStatusErrorMalformed;
            }
        }
    }
    if(s != MatterTlvStatusEnd || matter_tlv_exit_container(&r) != MatterTlvStatusOk) return MatterCertStatusErrorMalformed;
    if(matter_tlv_next_tagged(&r, ctx(11)) != MatterTlvStatusOk || matter_tlv_get_bytes(&r, &p, &n) != MatterTlvStatusOk ||
       n != 64) {
        return MatterCertStatusErrorMalformed;
    }
    // The signature is r followed by s, 32 big-endian bytes each, not the DER form X.509 uses.
    memcpy(cert->signature, p, 64);
    /* A DER form that cannot be built is a malformed certificate too. */
    uint8_t probe[MATTER_CERT_DER_MAX];
    size_t probe_len = 0;
    const MatterCertStatus st = matter_cert_tbs_der(cert, probe, sizeof probe, &probe_len);
    return st == MatterCertStatusOk ? MatterCertStatusOk : MatterCertStatusErrorMalformed;
}

// Gives the DER bytes the signature covers. len is set to 0 on failure, though out may already
// hold part of the output.
MatterCertStatus matter_cert_tbs_der(const MatterCert* cert, uint8_t* out, size_t size, size_t* len) {
    kelo_check(cert != nullptr && out != nullptr && len != nullptr);
    // The initialisers follow the field order of Der: buffer, size, position, ok, the open stack
    // and its depth.
    Der der = {out, size, 0, true, {}, 0};
    const MatterCertStatus st = write_tbs(&der, cert);
    *len = st == MatterCertStatusOk ? der.pos : 0;
    return st;
}

// Builds the full X.509 certificate: the signed part, the algorithm and the signature. An outer
// SEQUENCE is opened first, and write_tbs works inside it on the same writer.
MatterCertStatus matter_cert_to_der(const MatterCert* cert, uint8_t* out, size_t size, size_t* len) {
    kelo_check(cert != nullptr && out != nullptr && len != nullptr);
    Der der = {out, size, 0, true, {}, 0};
    der.begin(0x30);
    MatterCertStatus st = write_tbs(&der, cert);
    if(st != MatterCertStatusOk) return st;
    der.begin(0x30);
    der.primitive(0x06, kOidEcdsaSha256, sizeof kOidEcdsaSha256);
    der.end();
    // The signature is a BIT STRING wrapping a SEQUENCE of two INTEGERs. The zero byte says that
    // no bits are unused.
    der.begin(0x03);
    der.byte(0x00);
    der.begin(0x30);
    put_integer(&der, cert->signature);
    put_integer(&der, cert->signature + 32);
    der.end();
    der.end();
    der.end();
    if(!der.ok) return MatterCertStatusErrorBufferTooSmall;
    *len = der.pos;
    return MatterCertStatusOk;
}

// Checks only that the holder of issuer_public_key signed this certificate. Validity dates, names,
// CA flag and path length are left to the caller.
MatterCertStatus matter_cert_verify(const MatterCert* cert, const uint8_t issuer_public_key[65]) {
    kelo_check(cert != nullptr && issuer_public_key != nullptr);
    uint8_t tbs[MATTER_CERT_DER_MAX];
    size_t len = 0;
    MatterCertStatus st = matter_cert_tbs_der(cert, tbs, sizeof tbs, &len);
    if(st != MatterCertStatusOk) return st;
    return matter_cert_signature_verify(issuer_public_key, tbs, len, cert->signature);
}

// Verifies an ECDSA P-256 signature over the SHA-256 of msg. Any failure, an unusable public key
// included, is reported as ErrorSignature.
MatterCertStatus matter_cert_signature_verify(const uint8_t public_key[65], const uint8_t* msg, size_t len,
                                              const uint8_t signature[64]) {
    kelo_check(public_key != nullptr && signature != nullptr && (msg != nullptr || len == 0));
    uint8_t hash[32];
    mbedtls_sha256_ret(msg, len, hash, 0);
    mbedtls_ecp_group grp;
    mbedtls_ecp_point q;
    mbedtls_mpi r, s;
    // All four objects are initialised before the first step that can fail, so the frees below are
    // valid on every path.
    mbedtls_ecp_group_init(&grp);
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    // Each step runs only if the ones before it returned 0, and the first error is carried down to
    // the single exit.
    int ret = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
    if(ret == 0) ret = mbedtls_ecp_point_read_binary(&grp, &q, public_key, 65);
    // Reading the point does not prove that it lies on the curve, which the verification depends
    // on.
    if(ret == 0) ret = mbedtls_ecp_check_pubkey(&grp, &q);
    if(ret == 0) ret = mbedtls_mpi_read_binary(&r, signature, 32);
    if(ret == 0) ret = mbedtls_mpi_read_binary(&s, signature + 32, 32);
    if(ret == 0) ret = mbedtls_ecdsa_verify(&grp, hash, sizeof hash, &q, &r, &s);
    mbedtls_ecp_group_free(&grp);
    mbedtls_ecp_point_free(&q);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    return ret == 0 ? MatterCertStatusOk : MatterCertStatusErrorSignature;
}

// Returns the first attribute whose tag matches exactly, bit 7 included. For a text attribute the
// value is 0, as read_dn leaves it. value is not touched when nothing matches.
bool matter_cert_dn_get(const MatterCertDn* dn, uint8_t tag, uint64_t* value) {
    kelo_check(dn != nullptr && value != nullptr);
    for(size_t i = 0; i < dn->count; i++) {
        if(dn->names[i].tag == tag) {
            *value = dn->names[i].value;
            return true;
        }
    }
    return false;
}

}  // extern "C"

/* ---- X.509 DER to the TLV form ---- */

namespace {

/* A bounds-checked view of DER input. */
struct DerIn {
    // p moves forward as elements are consumed while end stays fixed. Both point into the caller's
    // buffer, so views are cheap to copy and nothing is freed.
    const uint8_t* p;
    const uint8_t* end;

    bool at_end() const { return p >= end; }
    bool peek(uint8_t tag) const { return p < end && *p == tag; }
    /* The next element if it has `tag`: its content in `inner`. */
    bool get(uint8_t tag, DerIn* inner) {
        // On any failure neither p nor inner changes, so the caller's position is kept. At least a
        // tag and one length byte must be present.
        if(end - p < 2 || p[0] != tag) return false;
        size_t n = p[1];
        const uint8_t* q = p + 2;
        // 0x81 and 0x82 announce one or two length bytes: 82 01 2C gives 1 * 256 + 44 = 300.
        // Longer length fields are refused below.
        if(n == 0x81 || n == 0x82) {
            const size_t bytes = n - 0x80;
            if((size_t)(end - q) < bytes) return false;
            n = 0;
            for(size_t i = 0; i < bytes; i++) n = n << 8 | *q++;
        } else if(n > 0x80) {
            return false;
        }
        // The content length is compared with the bytes left before inner is set, so a view never
        // reaches past its parent.
        if((size_t)(end - q) < n) return false;
        inner->p = q;
        inner->end = q + n;
        p = q + n;
        return true;
    }
    // Like get(), but hands back the whole element with its tag and length bytes.
    bool get_raw(uint8_t tag, const uint8_t** start, size_t* len) {
        const uint8_t* at = p;
        DerIn inner;
        if(!get(tag, &inner)) return false;
        *start = at;
        *len = (size_t)(p - at);
        return true;
    }
    size_t size() const { return (size_t)(end - p); }
    bool equals(const uint8_t* oid, size_t n) const { return size() == n && memcmp(p, oid, n) == 0; }
};

int64_t days_from_civil(int y, unsigned m, unsigned d) {
    // The inverse of civil(): January and February count as months 10 and 11 of the previous year.
    // For 2000-01-01 the year becomes 1999, the day of year 306 and the day of era 146037, which
    // leads back to day 10957.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (int64_t)doe - 719468;
}

// Reads exactly n decimal digits. The caller must have made sure that n bytes are there.
bool digits(const uint8_t* p, int n, unsigned* v) {
    *v = 0;
    for(int i = 0; i < n; i++) {
        if(p[i] < '0' || p[i] > '9') return false;
        *v = *v * 10 + (p[i] - '0');
    }
    return true;
}

/* UTCTime or GeneralizedTime to seconds since 2000; the no-expiry time to 0 (`not_after`). */
bool read_time(DerIn* in, bool not_after, uint32_t* out) {
    DerIn t;
    unsigned year = 0;
    const uint8_t* s = nullptr;
    if(in->peek(0x17)) {
        if(!in->get(0x17, &t) || t.size() != 13 || !digits(t.p, 2, &year)) return false;
        // Two-digit years below 50 belong to 2000 and the rest to 1900, so 49 is 2049. A year of
        // 50 becomes 1950 and fails the test for times before 2000 further down.
        year += year < 50 ? 2000 : 1900;
        s = t.p + 2;
    } else {
        if(!in->get(0x18, &t) || t.size() != 15 || !digits(t.p, 4, &year)) return false;
        s = t.p + 4;
        // Must be tested before the general path, where the year 9999 would exceed 32 bits. As a
        // not-before time it does take that path and is refused.
        if(not_after && memcmp(t.p, "99991231235959Z", 15) == 0) {
            *out = 0;
            return true;
        }
    }
    unsigned mo, d, h, mi, se;
    // The size check above fixes the layout, ten digits and a Z after the year, so s[10] is the
    // last byte of the content.
    if(!digits(s, 2, &mo) || !digits(s + 2, 2, &d) || !digits(s + 4, 2, &h) || !digits(s + 6, 2, &mi) ||
       !digits(s + 8, 2, &se) || s[10] != 'Z' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) {
        return false;
    }
    const int64_t unix_seconds = days_from_civil((int)year, mo, d) * 86400 + h * 3600 + mi * 60 + se;
    const int64_t matter = unix_seconds - 946684800;
    // The TLV form holds unsigned 32-bit seconds since 2000, so earlier dates and those past early
    // 2136 cannot be expressed.
    if(matter < 0 || matter > UINT32_MAX) return false;
    *out = (uint32_t)matter;
    return true;
}

// Reads one X.509 name and writes it as a TLV list under the given tag, the reverse of put_dn. On
// failure the list stays open in the writer, and matter_cert_from_der closes it.
bool read_name(DerIn* in, MatterTlvWriter* w, uint8_t tag) {
    DerIn name;
    if(!in->get(0x30, &name)) return false;
    matter_tlv_start_container(w, ctx(tag), MatterTlvTypeList);
    size_t count = 0;
    while(!name.at_end()) {
        DerIn set, atv, oid, value;
        // Each SET must hold exactly one attribute, because the flat TLV list could not show which
        // attributes were grouped.
        if(!name.get(0x31, &set) || !set.get(0x30, &atv) || !set.at_end() || !atv.get(0x06, &oid)) return false;
        if(++count > MATTER_CERT_MAX_NAMES) return false;
        // The value's own tag is passed to get(), so any string type is read here and judged once
        // the OID is known. With nothing left the tag is 0, and get() fails for lack of bytes.
        const uint8_t vtag = atv.p < atv.end ? *atv.p : 0;
        if(!atv.get(vtag, &value) || !atv.at_end()) return false;
        if(oid.size() == sizeof kOidMatterPrefix + 1 && memcmp(oid.p, kOidMatterPrefix, sizeof kOidMatterPrefix) == 0) {
            const uint8_t which = oid.p[sizeof kOidMatterPrefix];
            if(which < 1 || which > 6 || vtag != 0x0c) return false;
            // Attribute 6 is the 32-bit one with eight digits; the others have sixteen. The exact
            // count and upper case are required because put_dn can produce no other text, and the
            // signed bytes must come back the same.
            const size_t want = which == 6 ? 8 : 16;
            if(value.size() != want) return false;
            uint64_t v = 0;
            for(size_t i = 0; i < want; i++) {
                const uint8_t c = value.p[i];
                const unsigned nib = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
                if(nib > 15) return false;
                v = v << 4 | nib;
            }
            matter_tlv_put_uint(w, ctx((uint8_t)(MatterCertDnNodeId + which - 1)), v);
            continue;
        }
        uint8_t t = 0;
        if(oid.equals(kOidDomainComponent, sizeof kOidDomainComponent)) {
            if(vtag != 0x16) return false;
            t = MatterCertDnDomainComponent;
        } else if(oid.size() == 3 && oid.p[0] == 0x55 && oid.p[1] == 0x04) {
            for(uint8_t i = 1; i < 16; i++) {
                if(kX520[i] == oid.p[2]) t = i;
            }
            if(t == 0 || (vtag != 0x0c && vtag != 0x13)) return false;
            // Remembers PrintableString in bit 7, so an organisation name of that type gets tag
            // 0x87 and put_dn restores 0x13 instead of 0x0c.
            if(vtag == 0x13) t |= 0x80;
        } else {
            return false;
        }
        matter_tlv_put_utf8(w, ctx(t), (const char*)value.p, value.size());
    }
    matter_tlv_end_container(w);
    return true;
}

// Turns the X.509 extensions into the TLV list that put_extensions reads, keeping their order. On
// failure containers may stay open in the writer for matter_cert_from_der to close.
bool read_extensions(DerIn* in, MatterTlvWriter* w) {
    DerIn wrapper, list;
    if(!in->get(0xa3, &wrapper) || !wrapper.get(0x30, &list) || !wrapper.at_end()) return false;
    matter_tlv_start_container(w, ctx(10), MatterTlvTypeList);
    while(!list.at_end()) {
        const uint8_t* raw = nullptr;
        size_t raw_len = 0;
        // get_raw works on a copy, so list itself still stands before the same extension and can
        // be parsed below. The raw bytes are needed only if the type turns out to be unknown.
        DerIn copy = list;
        if(!copy.get_raw(0x30, &raw, &raw_len)) return false;
        DerIn ext, oid, value, critical;
        if(!list.get(0x30, &ext) || !ext.get(0x06, &oid)) return false;
        if(ext.peek(0x01) && (!ext.get(0x01, &critical) || critical.size() != 1)) return false;
        if(!ext.get(0x04, &value) || !ext.at_end()) return false;
        const bool known = oid.size() == 3 && oid.p[0] == 0x55 && oid.p[1] == 0x1d;
        // Zero marks an OID outside 2.5.29.x, and such an extension ends up in the last branch.
        const uint8_t which = known ? oid.p[2] : 0;
        if(which == 0x13) { /* basic constraints */
            DerIn seq, b, n;
            if(!value.get(0x30, &seq) || !value.at_end()) return false;
            bool ca = false;
            if(seq.peek(0x01)) {
                if(!seq.get(0x01, &b) || b.size() != 1) return false;
                // The flag is always written to the TLV, even when the DER leaves it out as false.
                ca = b.p[0] != 0;
            }
            matter_tlv_start_container(w, ctx(1), MatterTlvTypeStructure);
            matter_tlv_put_bool(w, ctx(1), ca);
            if(seq.peek(0x02)) {
                if(!seq.get(0x02, &n) || n.size() != 1) return false;
                matter_tlv_put_uint(w, ctx(2), n.p[0]);
            }
            if(!seq.at_end()) return false;
            matter_tlv_end_container(w);
        } else if(which == 0x0f) { /* key usage */
            DerIn bits;
            // One byte for the unused bit count plus one or two bytes of flags.
            if(!value.get(0x03, &bits) || !value.at_end() || bits.size() < 2 || bits.size() > 3) return false;
            uint16_t v = 0;
            for(int i = 0; i < 9; i++) {
                // Byte 0 is the unused bit count, so flag i sits in byte 1 + i / 8. Content 01 06
                // has flags 5 and 6 set and gives 0x60, the reverse of the mirroring in
                // put_extensions.
                const size_t byte = 1 + (size_t)i / 8;
                if(byte < bits.size() && (bits.p[byte] & (0x80 >> (i % 8)))) v |= (uint16_t)(1u << i);
            }
            matter_tlv_put_uint(w, ctx(2), v);
        } else if(which == 0x25) { /* extended key usage */
            DerIn seq, purpose;
            if(!value.get(0x30, &seq) || !value.at_end()) return false;
            matter_tlv_start_container(w, ctx(3), MatterTlvTypeArray);
            while(!seq.at_end()) {
                if(!seq.get(0x06, &purpose) || purpose.size() != sizeof kOidKeyPurpose + 1 ||
                   memcmp(purpose.p, kOidKeyPurpose, sizeof kOidKeyPurpose) != 0) {
                    return false;
                }
                uint8_t id = 0;
                // Looks the arc up from index 1 on, so id 0 can stand for an unknown purpose. Arc
                // 8 gives purpose 5.
                for(uint8_t i = 1; i < 7; i++) {
                    if(kKeyPurpose[i] == purpose.p[sizeof kOidKeyPurpose]) id = i;
                }
                if(!id) return false;
                matter_tlv_put_uint(w, matter_tlv_tag_anonymous(), id);
            }
            matter_tlv_end_container(w);
        } else if(which == 0x0e) { /* subject key identifier */
            DerIn id;
            if(!value.get(0x04, &id) || !value.at_end() || id.size() != 20) return false;
            matter_tlv_put_bytes(w, ctx(4), id.p, 20);
        } else if(which == 0x23) { /* authority key identifier: the key identifier only */
            DerIn seq, id;
            if(!value.get(0x30, &seq) || !value.at_end() || !seq.get(0x80, &id) || !seq.at_end() || id.size() != 20) {
                return false;
            }
            matter_tlv_put_bytes(w, ctx(5), id.p, 20);
        } else {
            // Stores the complete extension, header included, which put_extensions copies back
            // byte for byte.
            matter_tlv_put_bytes(w, ctx(6), raw, raw_len);
        }
    }
    matter_tlv_end_container(w);
    // The extensions are the last field of the signed part; anything after them is refused.
    return in->at_end();
}

/* A DER INTEGER of an ECDSA signature into 32 big-endian bytes. */
bool read_sig_integer(DerIn* in, uint8_t out[32]) {
    // Leading zeros are dropped only while the number is longer than 32 bytes, so 33 bytes
    // starting with 00 fit. A shorter number is set to the right end of out behind zeros, which
    // undoes what put_integer did.
    DerIn i;
    if(!in->get(0x02, &i) || i.size() == 0) return false;
    while(i.size() > 32 && *i.p == 0) i.p++;
    if(i.size() > 32) return false;
    memset(out, 0, 32);
    memcpy(out + 32 - i.size(), i.p, i.size());
    return true;
}

// Reads the certificate front to back and writes TLV fields 1 to 11 in the order
// matter_cert_decode demands. It returns at the first fault without closing containers, leaving
// that to its caller. Writer errors are not tested here; they show up in matter_tlv_writer_finish.
MatterCertStatus from_der(DerIn* in, MatterTlvWriter* w) {
    DerIn cert, tbs, version, v, serial, algo, oid, validity, spki, spki_algo, key_oid, curve_oid, key;
    DerIn sig_algo, sig_oid, sig_bits, sig;
    if(!in->get(0x30, &cert) || !in->at_end() || !cert.get(0x30, &tbs)) return MatterCertStatusErrorMalformed;
    // The version field is optional in X.509 and absent in version 1, so a missing one is reported
    // as unsupported.
    if(!tbs.get(0xa0, &version) || !version.get(0x02, &v) || v.size() != 1 || v.p[0] != 2) return MatterCertStatusErrorUnsupported;
    if(!tbs.get(0x02, &serial) || serial.size() == 0 || serial.size() > 20) return MatterCertStatusErrorMalformed;
    if(!tbs.get(0x30, &algo) || !algo.get(0x06, &oid)) return MatterCertStatusErrorMalformed;
    if(!oid.equals(kOidEcdsaSha256, sizeof kOidEcdsaSha256)) return MatterCertStatusErrorUnsupported;
    // Writing starts before the rest of the input is checked, which is harmless to the caller
    // because the writer fills a temporary buffer.
    matter_tlv_start_container(w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    matter_tlv_put_bytes(w, ctx(1), serial.p, serial.size());
    matter_tlv_put_uint(w, ctx(2), 1);
    if(!read_name(&tbs, w, 3)) return MatterCertStatusErrorMalformed;
    uint32_t not_before = 0, not_after = 0;
    if(!tbs.get(0x30, &validity) || !read_time(&validity, false, &not_before) || !read_time(&validity, true, &not_after) ||
       !validity.at_end()) {
        return MatterCertStatusErrorMalformed;
    }
    matter_tlv_put_uint(w, ctx(4), not_before);
    matter_tlv_put_uint(w, ctx(5), not_after);
    if(!read_name(&tbs, w, 6)) return MatterCertStatusErrorMalformed;
    if(!tbs.get(0x30, &spki) || !spki.get(0x30, &spki_algo) || !spki_algo.get(0x06, &key_oid) ||
       !spki_algo.get(0x06, &curve_oid) || !spki.get(0x03, &key)) {
        return MatterCertStatusErrorMalformed;
    }
    if(!key_oid.equals(kOidEcPublicKey, sizeof kOidEcPublicKey) || !curve_oid.equals(kOidPrime256v1, sizeof kOidPrime256v1)) {
        return MatterCertStatusErrorUnsupported;
    }
    // 66 bytes are the unused bit count, which must be 0, and the 65-byte uncompressed point. The
    // first of them is skipped when the key is written.
    if(key.size() != 66 || key.p[0] != 0 || key.p[1] != 0x04) return MatterCertStatusErrorMalformed;
    matter_tlv_put_uint(w, ctx(7), 1);
    matter_tlv_put_uint(w, ctx(8), 1);
    matter_tlv_put_bytes(w, ctx(9), key.p + 1, 65);
    if(!read_extensions(&tbs, w)) return MatterCertStatusErrorMalformed;
    if(!cert.get(0x30, &sig_algo) || !sig_algo.get(0x06, &sig_oid) || !sig_oid.equals(kOidEcdsaSha256, sizeof kOidEcdsaSha256) ||
       !cert.get(0x03, &sig_bits) || !cert.at_end() || sig_bits.size() < 1 || sig_bits.p[0] != 0) {
        return MatterCertStatusErrorMalformed;
    }
    // Steps over the unused bit count so that the SEQUENCE of r and s comes next.
    sig_bits.p++;
    uint8_t rs[64];
    if(!sig_bits.get(0x30, &sig) || !sig_bits.at_end() || !read_sig_integer(&sig, rs) || !read_sig_integer(&sig, rs + 32) ||
       !sig.at_end()) {
        return MatterCertStatusErrorMalformed;
    }
    matter_tlv_put_bytes(w, ctx(11), rs, sizeof rs);
    matter_tlv_end_container(w);
    return MatterCertStatusOk;
}

}  // namespace

// Converts an X.509 certificate to TLV without checking its signature. out is written only on full
// success, and out_len is 0 on every error.
extern "C" MatterCertStatus matter_cert_from_der(const uint8_t* der, size_t len, uint8_t* out, size_t size,
                                                 size_t* out_len) {
    kelo_check(out != nullptr && out_len != nullptr && (der != nullptr || len == 0));
    *out_len = 0;
    if(len > MATTER_CERT_DER_MAX) return MatterCertStatusErrorUnsupported;
    // The result is built here first, so out keeps its old content if a later check fails.
    uint8_t tlv[MATTER_CERT_TLV_MAX + 200];
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, tlv, sizeof tlv);
    DerIn in = {der, der + len};
    MatterCertStatus st = from_der(&in, &w);
    /* Close what an early return left open, so the writer's balance holds. */
    while(w.depth) matter_tlv_end_container(&w);
    size_t n = 0;
    // Asked before st is looked at, so a writer failure is reported as unsupported even when the
    // input was malformed as well.
    if(matter_tlv_writer_finish(&w, &n) != MatterTlvStatusOk) return MatterCertStatusErrorUnsupported;
    if(st != MatterCertStatusOk) return st;
    if(n > MATTER_CERT_TLV_MAX) return MatterCertStatusErrorUnsupported;
    if(n > size) return MatterCertStatusErrorBufferTooSmall;
    /* What comes out must be a certificate the TLV side accepts. */
    MatterCert check;
    // This also rebuilds the signed DER part once, so a TLV form that cannot be turned back is
    // refused. check points into the local buffer and is dropped on return.
    st = matter_cert_decode(tlv, n, &check);
    if(st != MatterCertStatusOk) return st;
    memcpy(out, tlv, n);
    *out_len = n;
    return MatterCertStatusOk;
}
