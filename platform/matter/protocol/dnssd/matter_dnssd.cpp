/* DNS-SD records of a Matter device and the mDNS answers to queries for them. */
#include "matter_dnssd.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"

namespace {

// Builds the DNS-SD records a configuration calls for and writes them as mDNS messages. Both entry
// points start with build, which turns the configuration into a fresh table of records, so nothing
// is kept between calls. matter_dnssd_respond then reads the questions with read_name, marks the
// matching table entries and adds the records a querier would ask for next; matter_dnssd_announce
// takes the whole table. put_record writes the chosen entries through Out, whose failure flag
// turns a message that does not fit into a length of 0.
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypePTR = 12;
constexpr uint16_t kTypeSRV = 33;
constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kTypeANY = 255;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kCacheFlush = 0x8000;
constexpr uint16_t kUnicastResponse = 0x8000;
constexpr uint32_t kTtlHost = 120;   /* records tied to the host: SRV, AAAA */
constexpr uint32_t kTtlOther = 4500; /* PTR, TXT */

constexpr size_t kNameMax = 64;
// The exact worst case: 7 records for the commissionable service, 1 PTR naming the operational
// service type, 4 per fabric and 1 per address, so 8 + 4 * 5 + 4 = 32. A new record in build must
// be counted here, or the check in add fails.
constexpr size_t kMaxRecords = 8 + 4 * MATTER_DNSSD_MAX_FABRICS + MATTER_DNSSD_MAX_ADDRESSES;

enum Kind : uint8_t { PtrTo, Srv, Txt, Aaaa };

struct Record {
    uint16_t type;
    Kind kind;
    uint8_t index;           /* address index for AAAA */
    char name[kNameMax];
    char target[kNameMax];   /* PTR target or the instance a SRV/TXT belongs to */
    uint8_t txt[64];
    size_t txt_len;
};

struct Records {
    size_t count;
    Record r[kMaxRecords];
};

// Writes exactly `digits` digits with leading zeros, so node id 1 with 16 digits becomes
// 0000000000000001. It has no bounds check: the buffer needs room for the digits and the
// terminator.
void hex_append(char* s, uint64_t v, int digits) {
    size_t n = strlen(s);
    for(int i = digits - 1; i >= 0; i--) {
        const unsigned nib = (unsigned)(v >> (4 * i)) & 15;
        s[n++] = (char)(nib < 10 ? '0' + nib : 'A' + nib - 10);
    }
    s[n] = '\0';
}

void dec_append(char* s, uint32_t v) {
    // Digits come out lowest first and are copied back in reverse. The largest value, 4294967295,
    // has 10 digits.
    char tmp[11];
    int n = 0;
    // The body runs once even for 0, which gives "0" and not an empty string.
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while(v);
    size_t len = strlen(s);
    while(n) s[len++] = tmp[--n];
    s[len] = '\0';
}

/* Appends to a name buffer of kNameMax bytes (names here are far shorter). */
void cat(char* s, const char* t) {
    size_t n = strlen(s);
    while(*t && n + 1 < kNameMax) s[n++] = *t++;
    s[n] = '\0';
}

// The returned pointer leads into the table and lives as long as it does. Clearing the record
// matters because the table comes from malloc and cat needs a terminated name to append to.
Record* add(Records* rs, uint16_t type, Kind kind) {
    kelo_check(rs->count < kMaxRecords, "DNS-SD: too many records");
    Record* r = &rs->r[rs->count++];
    memset(r, 0, sizeof *r);
    r->type = type;
    r->kind = kind;
    return r;
}

// TXT data is a row of strings, each behind its length byte: D=3840 is stored as 6 and then its
// six characters. An entry that does not fit in the remaining space is left out whole, so the data
// stays well formed.
void txt_entry(Record* r, const char* key, uint32_t value) {
    char entry[kNameMax] = "";
    cat(entry, key);
    cat(entry, "=");
    dec_append(entry, value);
    const size_t n = strlen(entry);
    if(r->txt_len + 1 + n > sizeof r->txt) return;
    r->txt[r->txt_len++] = (uint8_t)n;
    memcpy(r->txt + r->txt_len, entry, n);
    r->txt_len += n;
}

void intervals(const MatterDnssdConfig* c, Record* txt) {
    if(c->idle_interval_ms) txt_entry(txt, "SII", c->idle_interval_ms);
    if(c->active_interval_ms) txt_entry(txt, "SAI", c->active_interval_ms);
}

void ptr(Records* rs, const char* name, const char* target) {
    Record* r = add(rs, kTypePTR, PtrTo);
    cat(r->name, name);
    cat(r->target, target);
}

// Names are stored dotted and in full. A PTR's target must be the same text as the name of its SRV
// and TXT, since matter_dnssd_respond finds an instance's records by comparing the two.
void build(const MatterDnssdConfig* c, Records* rs) {
    rs->count = 0;
    bool any_operational = c->operational_count > 0;
    if(c->commissionable) {
        char inst[kNameMax] = "";
        cat(inst, c->instance);
        cat(inst, "._matterc._udp.local");
        ptr(rs, "_services._dns-sd._udp.local", "_matterc._udp.local");
        ptr(rs, "_matterc._udp.local", inst);
        char sub[kNameMax] = "_L";
        // Discriminator 3840 is 0xF00: the long subtype is _L3840, and the short one takes the top
        // four of the 12 bits, giving _S15.
        dec_append(sub, c->discriminator & 0xFFF);
        cat(sub, "._sub._matterc._udp.local");
        ptr(rs, sub, inst);
        char shrt[kNameMax] = "_S";
        dec_append(shrt, (c->discriminator >> 8) & 0xF);
        cat(shrt, "._sub._matterc._udp.local");
        ptr(rs, shrt, inst);
        if(c->commissioning_mode) ptr(rs, "_CM._sub._matterc._udp.local", inst);
        Record* srv = add(rs, kTypeSRV, Srv);
        cat(srv->name, inst);
        Record* txt = add(rs, kTypeTXT, Txt);
        cat(txt->name, inst);
        txt_entry(txt, "D", c->discriminator & 0xFFF);
        txt_entry(txt, "CM", c->commissioning_mode);
        char vp[kNameMax] = "VP=";
        dec_append(vp, c->vendor_id);
        cat(vp, "+");
        dec_append(vp, c->product_id);
        const size_t n = strlen(vp);
        // VP holds two numbers, so txt_entry cannot make it. No size check is needed here: D and
        // CM take at most 14 bytes before it and VP at most 15, of 64.
        txt->txt[txt->txt_len++] = (uint8_t)n;
        memcpy(txt->txt + txt->txt_len, vp, n);
        txt->txt_len += n;
        intervals(c, txt);
        if(c->pairing_hint) txt_entry(txt, "PH", c->pairing_hint);
    }
    // One PTR names the service type however many fabrics there are.
    if(any_operational) ptr(rs, "_services._dns-sd._udp.local", "_matter._tcp.local");
    for(size_t i = 0; i < c->operational_count && i < MATTER_DNSSD_MAX_FABRICS; i++) {
        char inst[kNameMax] = "";
        hex_append(inst, c->operational[i].compressed_fabric_id, 16);
        cat(inst, "-");
        hex_append(inst, c->operational[i].node_id, 16);
        cat(inst, "._matter._tcp.local");
        ptr(rs, "_matter._tcp.local", inst);
        char sub[kNameMax] = "_I";
        hex_append(sub, c->operational[i].compressed_fabric_id, 16);
        cat(sub, "._sub._matter._tcp.local");
        ptr(rs, sub, inst);
        Record* srv = add(rs, kTypeSRV, Srv);
        cat(srv->name, inst);
        Record* txt = add(rs, kTypeTXT, Txt);
        cat(txt->name, inst);
        intervals(c, txt);
        if(txt->txt_len == 0) txt->txt[txt->txt_len++] = 0; /* a TXT record is never empty */
    }
    for(size_t i = 0; i < c->address_count && i < MATTER_DNSSD_MAX_ADDRESSES; i++) {
        Record* a = add(rs, kTypeAAAA, Aaaa);
        cat(a->name, c->host);
        cat(a->name, ".local");
        // Only the position is kept; put_record reads the address itself from the configuration,
        // so both must see the same one.
        a->index = (uint8_t)i;
    }
}

// DNS names compare without regard to ASCII case. The last line accepts only if both strings ended
// together, so a prefix does not match.
bool name_equal(const char* a, const char* b) {
    for(; *a && *b; a++, b++) {
        char x = *a, y = *b;
        if(x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
        if(y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
        if(x != y) return false;
    }
    return *a == *b;
}

/* ---- packets ---- */

struct Out {
    uint8_t* p;
    size_t size;
    size_t pos;
    bool ok;
    void u8(uint8_t v) {
        // Once a write fails, `ok` stays false and later writes do nothing, so callers test it
        // once at the end. `pos` never passes `size`, which keeps `size - pos` in bytes from
        // wrapping.
        if(!ok || pos >= size) {
            ok = false;
            return;
        }
        p[pos++] = v;
    }
    void u16(uint16_t v) {
        u8((uint8_t)(v >> 8));
        u8((uint8_t)v);
    }
    void u32(uint32_t v) {
        u16((uint16_t)(v >> 16));
        u16((uint16_t)v);
    }
    void bytes(const void* b, size_t n) {
        if(!ok || size - pos < n) {
            ok = false;
            return;
        }
        memcpy(p + pos, b, n);
        pos += n;
    }
    // Turns dots into length-prefixed labels without compression: _matter._tcp.local becomes 7
    // _matter 4 _tcp 5 local 0, 20 bytes.
    void name(const char* dotted) {
        const char* s = dotted;
        while(*s) {
            const char* dot = strchr(s, '.');
            const size_t n = dot ? (size_t)(dot - s) : strlen(s);
            u8((uint8_t)n);
            bytes(s, n);
            s += n;
            if(*s == '.') s++;
        }
        u8(0);
    }
};

void put_record(Out* o, const MatterDnssdConfig* c, const Record* r) {
    o->name(r->name);
    o->u16(r->type);
    // A PTR name is shared with other devices offering the service, so it must not carry the
    // cache-flush bit, which tells receivers to replace what they hold for that name.
    const bool unique = r->kind != PtrTo;
    o->u16((uint16_t)(kClassIN | (unique ? kCacheFlush : 0)));
    o->u32(r->kind == Srv || r->kind == Aaaa ? kTtlHost : kTtlOther);
    // The data length is known only after the data is written, so two bytes are reserved here and
    // filled in below. That happens only while `ok` holds, as otherwise `len_at` may lie outside
    // the buffer.
    const size_t len_at = o->pos;
    o->u16(0);
    const size_t start = o->pos;
    switch(r->kind) {
    case PtrTo: o->name(r->target); break;
    case Srv: {
        o->u16(0); /* priority */
        o->u16(0); /* weight */
        o->u16(c->port);
        char host[kNameMax] = "";
        cat(host, c->host);
        cat(host, ".local");
        o->name(host);
        break;
    }
    case Txt: o->bytes(r->txt, r->txt_len); break;
    case Aaaa: o->bytes(c->addresses[r->index], 16); break;
    }
    if(o->ok) {
        const size_t n = o->pos - start;
        o->p[len_at] = (uint8_t)(n >> 8);
        o->p[len_at + 1] = (uint8_t)n;
    }
}

/* Reads a possibly compressed name at `*pos` into `out` (dotted); false when malformed. */
bool read_name(const uint8_t* pkt, size_t len, size_t* pos, char* out, size_t out_size) {
    size_t p = *pos, n = 0;
    bool jumped = false;
    int jumps = 0;
    out[0] = '\0';
    for(;;) {
        if(p >= len) return false;
        const uint8_t l = pkt[p];
        if(l == 0) {
            // `*pos` must end up behind the name as it stands in the question. After a jump it was
            // already set to just past the first pointer, so it is left alone.
            if(!jumped) *pos = p + 1;
            break;
        }
        if((l & 0xC0) == 0xC0) {
            // The jump limit also ends a name whose labels, after going back, run forward into the
            // same pointer again.
            if(p + 1 >= len || ++jumps > 16) return false;
            // The low 14 bits are an offset from the start of the packet: C0 0C points to byte 12,
            // right after the header.
            const size_t target = (size_t)(l & 0x3F) << 8 | pkt[p + 1];
            if(target >= p) return false; /* pointers only go back, so loops cannot form */
            if(!jumped) *pos = p + 2;
            jumped = true;
            p = target;
            continue;
        }
        if(l & 0xC0) return false;
        // The 2 covers the dot before the label and the terminator after it.
        if(p + 1 + l > len || n + l + 2 > out_size) return false;
        if(n) out[n++] = '.';
        memcpy(out + n, pkt + p + 1, l);
        n += l;
        out[n] = '\0';
        p += 1 + l;
    }
    return true;
}

}  // namespace

extern "C" {

size_t matter_dnssd_respond(const MatterDnssdConfig* config, const uint8_t* query, size_t len, uint8_t* out,
                            size_t size, bool* unicast) {
    kelo_check(config != nullptr && out != nullptr && unicast != nullptr && (query != nullptr || len == 0));
    *unicast = false;
    if(len < 12) return 0;
    const uint16_t flags = (uint16_t)(query[2] << 8 | query[3]);
    if(flags & 0x8000) return 0;        /* a response, not a query */
    if((flags >> 11) & 0xF) return 0;   /* not a standard query */
    const unsigned questions = (unsigned)(query[4] << 8 | query[5]);
    /* A few kilobytes: on the heap for the call, not on the stack of lwIP's thread. */
    Records* records = (Records*)malloc(sizeof(Records));
    Records& rs = *records;
    build(config, &rs);
    bool answer[kMaxRecords] = {};
    size_t pos = 12;
    for(unsigned q = 0; q < questions; q++) {
        char name[256];
        // On success `pos` is at most `len`, so the subtraction cannot wrap. One bad question
        // drops the whole packet, even if earlier ones matched.
        if(!read_name(query, len, &pos, name, sizeof name) || len - pos < 4) {
            free(records);
            return 0;
        }
        const uint16_t type = (uint16_t)(query[pos] << 8 | query[pos + 1]);
        const uint16_t cls = (uint16_t)(query[pos + 2] << 8 | query[pos + 3]);
        pos += 4;
        // The top bit of a question's class asks for a unicast reply and is masked off first.
        // Class 255 means any class.
        if((cls & ~kUnicastResponse) != kClassIN && (cls & ~kUnicastResponse) != 255) continue;
        for(size_t i = 0; i < rs.count; i++) {
            if((type == rs.r[i].type || type == kTypeANY) && name_equal(name, rs.r[i].name)) {
                // Marking entries instead of writing them at once means a record asked for twice
                // is sent once.
                answer[i] = true;
                if(cls & kUnicastResponse) *unicast = true;
            }
        }
    }
    /* Additional records: an instance's SRV and TXT for its PTR, the addresses for a SRV. */
    bool additional[kMaxRecords] = {};
    for(size_t i = 0; i < rs.count; i++) {
        if(!answer[i] || rs.r[i].kind != PtrTo) continue;
        for(size_t j = 0; j < rs.count; j++) {
            if((rs.r[j].kind == Srv || rs.r[j].kind == Txt) && name_equal(rs.r[j].name, rs.r[i].target)) additional[j] = true;
        }
    }
    bool any = false, srv = false;
    for(size_t i = 0; i < rs.count; i++) {
        any |= answer[i];
        // Addresses follow an SRV whether it was asked for or added for a PTR. A PTR query for
        // _matterc._udp.local thus brings SRV, TXT and each address.
        srv |= (answer[i] || additional[i]) && rs.r[i].kind == Srv;
    }
    if(!any) {
        free(records);
        return 0;
    }
    for(size_t i = 0; i < rs.count; i++) {
        if(srv && rs.r[i].kind == Aaaa) additional[i] = true;
        // A record already among the answers is not repeated as an additional one.
        if(answer[i]) additional[i] = false;
    }
    Out o = {out, size, 0, true};
    size_t na = 0, nx = 0;
    for(size_t i = 0; i < rs.count; i++) {
        na += answer[i];
        nx += additional[i];
    }
    o.u16(0);
    // 0x8400 sets the response and authoritative-answer bits. The counts go in first, so the loops
    // below must write exactly the records counted, answers before additional ones.
    o.u16(0x8400);
    o.u16(0);
    o.u16((uint16_t)na);
    o.u16(0);
    o.u16((uint16_t)nx);
    for(size_t i = 0; i < rs.count; i++) {
        if(answer[i]) put_record(&o, config, &rs.r[i]);
    }
    for(size_t i = 0; i < rs.count; i++) {
        if(additional[i]) put_record(&o, config, &rs.r[i]);
    }
    free(records);
    return o.ok ? o.pos : 0;
}

// Unlike a reply, this puts every record in the answer section, addresses included. A
// configuration that yields no records also returns 0.
size_t matter_dnssd_announce(const MatterDnssdConfig* config, uint8_t* out, size_t size) {
    kelo_check(config != nullptr && out != nullptr);
    Records* records = (Records*)malloc(sizeof(Records));
    Records& rs = *records;
    build(config, &rs);
    if(rs.count == 0) {
        free(records);
        return 0;
    }
    Out o = {out, size, 0, true};
    o.u16(0);
    o.u16(0x8400);
    o.u16(0);
    o.u16((uint16_t)rs.count);
    o.u16(0);
    o.u16(0);
    for(size_t i = 0; i < rs.count; i++) put_record(&o, config, &rs.r[i]);
    free(records);
    return o.ok ? o.pos : 0;
}

}  // extern "C"
