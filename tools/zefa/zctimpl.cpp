/*
 * Handles property lists, the list entries that describe logs, chunk header files and the time
 * zone facts stored in them. A property list is flat, with keys at even positions and each value
 * right after its key. ZctLoglistAddEntry collects one item per member log, and
 * ZctHeaderFileCreate turns that list into a file: a summary record numbered 0, the members from 1
 * on, then one record per property. ZctHeaderFileRead takes the summary and the members back and
 * leaves the properties unread. The time zone functions work through the C library's process-wide
 * TZ state, so they must not run while another thread uses local time.
 */
#include "tools/zefa/zctimpl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qorfile.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objvalascii.h"

namespace {

// Written in place of the value of a property named in "Hide"; its key still appears in the
// header.
constexpr const char* kHidden = "*****";
constexpr const char* kDefaultPlatformInstance = "1.2.4.20";
// The five keys that ZctAddTimeZoneProperties sets; a key added to one place has to be added to
// the other, or the check for missing keys never succeeds.
constexpr const char* kZoneKeys[] = {"dst_switch", "daylight_saving", "timezone", "timezone_dst",
                                     "timezone_offset"};

// Index of the first key at an even position, or -1.
long findKey(const ObjVal* properties, const char* key) {
    const uint32_t n = ObjValDim(properties);
    // Stepping by two keeps a value that happens to equal the key from matching: in "a", "b", "b",
    // "c" the key "b" is found at 2, not at 1.
    for (uint32_t i = 0; i < n; i += 2) {
        const char* k = qor::ItemString(properties, i);
        if (k != nullptr && std::strcmp(k, key) == 0) return i;
    }
    return -1;
}

// Whether key is one element of the comma-separated list.
bool iselementof(const char* key, const char* list) {
    if (key == nullptr || list == nullptr) return false;
    std::string_view rest = list;
    for (;;) {
        const size_t comma = rest.find(',');
        // Elements must match exactly, and blanks are not trimmed: "b" is in "a,b" but not in "a,
        // b". Without a further comma, substr takes the whole rest, so the last element is
        // compared too.
        if (rest.substr(0, comma) == key) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

// Writes key = ((objval) inner).
bool writeListRecord(FILE* f, uint32_t keyNumber, const ObjVal* inner) {
    // The payload is wrapped in a value list of its own, so the record has one value that is
    // itself a list; ZctHeaderFileRead gets it back through Inner().
    qor::UniquePtr<ObjVal> key{_ObjValCreate()};
    qor::UniquePtr<ObjVal> value{_ObjValCreate()};
    if (!key || !value) return false;
    ObjValGrowUInt(key.get(), keyNumber);
    ObjValGrowObjVal(value.get(), inner);
    ObjVal* values[] = {value.get()};
    return ObjValUtf8DumpRecord(f, key.get(), values, 1) == 0;
}

// Above 0 for daylight saving, 0 for standard time, and -1 when the time cannot be converted, as
// FillTimeStruct sets it.
int dstFlag(long seconds) {
    struct tm t;
    FillTimeStruct(&t, seconds);
    return t.tm_isdst;
}

}  // namespace

// The first pair with the key wins, so a duplicate added later by ZctAppendProperty stays unseen.
const char* ZctGetProperty(const ObjVal* properties, const char* key) {
    if (properties == nullptr || key == nullptr) return nullptr;
    const long i = findKey(properties, key);
    return i < 0 ? nullptr : qor::ItemString(properties, static_cast<uint32_t>(i) + 1);
}

// Replaces the value of the first pair with this key or appends a new pair. If the key is the last
// item and has no value yet, the value is added right behind it.
int ZctSetProperty(ObjVal* properties, const char* key, const char* value) {
    if (properties == nullptr || key == nullptr || value == nullptr) return 1;
    const long i = findKey(properties, key);
    if (i < 0) {
        ZctAppendProperty(properties, key, value);
    } else if (static_cast<uint32_t>(i) + 1 < ObjValDim(properties)) {
        ObjValUpdateString(properties, static_cast<uint32_t>(i) + 1, value);
    } else {
        ObjValGrowString(properties, value);
    }
    return 0;
}

// Does not look for the key, so repeated calls add duplicates; use ZctSetProperty to replace a
// value.
int ZctAppendProperty(ObjVal* properties, const char* key, const char* value) {
    if (properties == nullptr || key == nullptr || value == nullptr) return 1;
    // A key left without its value would pair every later key with the wrong value.
    if (ObjValDim(properties) % 2 != 0) ObjValGrowString(properties, "");
    ObjValGrowString(properties, key);
    ObjValGrowString(properties, value);
    return 0;
}

// The entry's order differs from that of the parameters: system name, id, source path, from, to,
// platform type, member path, records. ZctReadEntry relies on these positions. The final count of
// 8 detects an item that could not be added.
int ZctFillEntry(const char* sourcePath, const char* memberPath, const char* systemName,
                 const ObjId* id, const TimeVal* from, const TimeVal* to, uint32_t records,
                 const char* platformType, ObjVal* entry) {
    if (entry == nullptr || sourcePath == nullptr || memberPath == nullptr ||
        systemName == nullptr || id == nullptr || from == nullptr || to == nullptr ||
        platformType == nullptr)
        return 1;
    ObjValClear(entry);
    ObjValGrowString(entry, systemName);
    ObjValGrowObjId(entry, id);
    ObjValGrowString(entry, sourcePath);
    ObjValGrowTime(entry, from);
    ObjValGrowTime(entry, to);
    ObjValGrowString(entry, platformType);
    ObjValGrowString(entry, memberPath);
    ObjValGrowUInt(entry, records);
    return ObjValDim(entry) == 8 ? 0 : 1;
}

int ZctReadEntry(ObjVal* entry, const char** sourcePath, const char** memberPath,
                 const char** systemName, ObjId** id, TimeVal** from, TimeVal** to,
                 uint32_t* records, const char** platformType) {
    if (entry == nullptr || ObjValDim(entry) != 8) return 1;
    const char* system = qor::ItemString(entry, 0);
    ObjId* oid = qor::ItemId(entry, 1);
    const char* source = qor::ItemString(entry, 2);
    TimeVal* t0 = qor::ItemTime(entry, 3);
    TimeVal* t1 = qor::ItemTime(entry, 4);
    const char* platform = qor::ItemString(entry, 5);
    const char* member = qor::ItemString(entry, 6);
    const std::optional<uint32_t> n = qor::ItemUInt(entry, 7);
    // All eight items are checked before the first output is written, so a failure leaves the
    // caller's variables as they were. Each output pointer may be null when the value is not
    // wanted.
    if (!system || !oid || !source || !t0 || !t1 || !platform || !member || !n) return 1;
    if (sourcePath) *sourcePath = source;
    if (memberPath) *memberPath = member;
    if (systemName) *systemName = system;
    if (id) *id = oid;
    if (from) *from = t0;
    if (to) *to = t1;
    if (records) *records = *n;
    if (platformType) *platformType = platform;
    return 0;
}

int ZctLoglistAddEntry(ObjVal* logList, const char* depotName, const ObjId* id,
                       const char* memberPath, uint32_t records, int drop,
                       const ObjVal* compression) {
    if (logList == nullptr || depotName == nullptr || id == nullptr || memberPath == nullptr)
        return 1;
    // A dropped log loses its file and gets no item, so it is not counted as a member in the
    // header; a failing removal is not reported.
    if (drop) {
        std::remove(memberPath);
        return 0;
    }
    struct stat st {};
    const uint32_t bytes =
        ::stat(memberPath, &st) == 0 ? static_cast<uint32_t>(st.st_size) : uint32_t{0};
    // ZctHeaderFileCreate reads this item by position: id at 1, records at 3, bytes at 4, and the
    // optional compression list at 5. A file whose size cannot be read is listed with 0 bytes.
    qor::UniquePtr<ObjVal> item{_ObjValCreate()};
    if (!item) return 1;
    ObjValGrowString(item.get(), depotName);
    ObjValGrowObjId(item.get(), id);
    ObjValGrowString(item.get(), memberPath);
    ObjValGrowUInt(item.get(), records);
    ObjValGrowUInt(item.get(), bytes);
    if (compression != nullptr && ObjValDim(compression) > 0)
        ObjValGrowObjVal(item.get(), compression);
    const uint32_t before = ObjValDim(logList);
    ObjValGrowObjVal(logList, item.get());
    return ObjValDim(logList) == before + 1 ? 0 : 1;
}

int ZctHeaderFileCreate(const ObjVal* logList, const char* headerPath, const TimeVal* from,
                        const TimeVal* to, const char* systemName, const char* platformType,
                        ObjVal* chunkList, const ObjId* headerId, ObjVal* properties) {
    if (logList == nullptr || headerPath == nullptr || from == nullptr || to == nullptr ||
        systemName == nullptr || platformType == nullptr)
        return ZCT_HEADER_CANNOTCREATE;
    // Written whole or not at all; "<header>.tmp", when there, is the claim
    // a production run made on the name, and goes once the header is in place.
    qor::ReplacingFile out;
    if (out.Open(headerPath, 0644) != 0) return ZCT_HEADER_CANNOTCREATE;
    FILE* f = out.stream();
    bool ok = true;

    const uint32_t members = ObjValDim(logList);
    qor::UniquePtr<ObjVal> summary{_ObjValCreate()};
    ok = summary != nullptr;
    if (ok) {
        ObjValGrowString(summary.get(), systemName);
        ObjValGrowString(summary.get(), platformType);
        ObjValGrowTime(summary.get(), from);
        ObjValGrowTime(summary.get(), to);
        // The member count has to stay the last item written to the summary, because
        // ZctHeaderFileRead takes it from the end of the list.
        ObjValGrowUInt(summary.get(), members);
        ok = writeListRecord(f, 0, summary.get());
        if (chunkList != nullptr) {
            // Added after the summary has been written, so the header id appears in the chunk list
            // but not in the file; ZctHeaderFileRead derives it again from the first member.
            if (headerId != nullptr) ObjValGrowObjId(summary.get(), headerId);
            ObjValGrowObjVal(chunkList, summary.get());
        }
    }

    for (uint32_t i = 0; ok && i < members; ++i) {
        const ObjVal* item = qor::ItemList(logList, i);
        const ObjId* id = qor::ItemId(item, 1);
        const std::optional<uint32_t> records = qor::ItemUInt(item, 3);
        const std::optional<uint32_t> bytes = qor::ItemUInt(item, 4);
        if (id == nullptr || !records || !bytes) {
            ok = false;
            break;
        }
        qor::UniquePtr<ObjVal> member{_ObjValCreate()};
        if (!member) {
            ok = false;
            break;
        }
        ObjValGrowObjId(member.get(), id);
        ObjValGrowUInt(member.get(), *records);
        ObjValGrowUInt(member.get(), *bytes);
        if (const ObjVal* compression = qor::ItemList(item, 5))
            ObjValGrowObjVal(member.get(), compression);
        // Members are numbered from 1, as record 0 is the summary.
        ok = writeListRecord(f, i + 1, member.get());
        if (chunkList != nullptr) ObjValGrowObjVal(chunkList, member.get());
    }

    if (ok && properties != nullptr) {
        const char* hide = ZctGetProperty(properties, "Hide");
        // The text is copied because the next step may add to the property list it came from.
        const std::string hidden = hide != nullptr ? hide : "";
        if (ZctTimeZonePropertiesNeeded(properties)) ZctAddTimeZoneProperties(properties, from, to);
        // Counted after the time zone keys were added, so that they are written too. With 10 items
        // there are 5 pairs; a last key without a value would be left out.
        const uint32_t pairs = ObjValDim(properties) / 2;
        qor::UniquePtr<ObjVal> key{_ObjValCreate()};
        qor::UniquePtr<ObjVal> value{_ObjValCreate()};
        ok = key && value;
        for (uint32_t p = 0; ok && p < pairs; ++p) {
            ObjValClear(key.get());
            ObjValClear(value.get());
            ObjValCpyPart(key.get(), properties, 2 * p, 1);
            if (hide != nullptr && iselementof(qor::ItemString(properties, 2 * p), hidden.c_str()))
                ObjValGrowString(value.get(), kHidden);
            else
                ObjValCpyPart(value.get(), properties, 2 * p + 1, 1);
            ObjVal* values[] = {value.get()};
            ok = ObjValUtf8DumpRecord(f, key.get(), values, 1) == 0;
        }
    }

    if (!ok || out.Commit() != 0) return ZCT_HEADER_CANNOTFINISH;
    // The claim is removed only after the commit, so a failed run leaves it in place. There may be
    // none, so the result is not looked at.
    std::remove((std::string(headerPath) + ".tmp").c_str());
    return ZCT_HEADER_OK;
}

int ZctHeaderFileRead(const char* headerPath, ObjVal* chunkList) {
    if (headerPath == nullptr || chunkList == nullptr) return ZCT_HEADER_NOARGS;
    qor::File file = qor::OpenForReading(headerPath);
    FILE* f = file.get();
    if (f == nullptr) return ZCT_HEADER_CANNOTOPEN;

    qor::Record head;
    if (head.Read(f, 1) != 0) return ZCT_HEADER_BADSUMMARY;
    ObjVal* inner = head.Inner();
    if (inner == nullptr) return ZCT_HEADER_BADSUMMARY;
    const uint32_t n = ObjValDim(inner);
    if (n == 0) return ZCT_HEADER_EMPTYSUMMARY;
    // The count is the last item of the summary. A missing or mistyped count becomes 0 and is
    // reported as a header without members.
    const uint32_t members = qor::ItemUInt(inner, n - 1).value_or(0);
    if (members == 0) return ZCT_HEADER_NOMEMBERS;

    qor::UniquePtr<ObjVal> summary{_ObjValCreate()};
    qor::UniquePtr<ObjVal> read{_ObjValCreate()};
    if (!summary || !read) return ZCT_HEADER_BADMEMBER;
    ObjValCpy(summary.get(), inner);
    // The members gather in a list of their own, so a bad record further on leaves the caller's
    // chunk list untouched.
    for (uint32_t i = 0; i < members; ++i) {
        qor::Record r;
        if (r.Read(f, 1) != 0 || r.Inner() == nullptr) return ZCT_HEADER_BADMEMBER;
        ObjValGrowObjVal(read.get(), r.Inner());
    }
    const ObjId* first = qor::ItemId(qor::ItemList(read.get(), 0), 0);
    if (first == nullptr || ObjIdLength(first) == 0) return ZCT_HEADER_NOMEMBERID;
    qor::UniquePtr<ObjId> headerId{ObjIdCreate(nullptr)};
    // The header id is the first member's id with its last field set to 0: a member 5.8.3 gives
    // 5.8.0.
    if (!headerId || ObjIdCpy(headerId.get(), first) != 0 ||
        ObjIdSetField(headerId.get(), ObjIdLength(first) - 1, 0) != 0)
        return ZCT_HEADER_BADMEMBER;
    ObjValGrowObjId(summary.get(), headerId.get());
    ObjValGrowObjVal(chunkList, summary.get());
    ObjValAppend(chunkList, read.get());
    return ZCT_HEADER_OK;
}

int ZctFillDepotEntry(const ObjVal* properties, const TimeVal* time, const char* hostName,
                      ObjVal* list) {
    if (time == nullptr || hostName == nullptr || list == nullptr) return 1;
    const char* instance = ZctGetProperty(properties, "LogPlatformInstance");
    qor::UniquePtr<ObjId> id{
        ObjIdCreate(instance != nullptr ? instance : kDefaultPlatformInstance)};
    // The id is made before the list is touched, so a failure adds nothing.
    if (!id) return 1;
    ObjValGrowString(list, hostName);
    ObjValGrowTime(list, time);
    ObjValGrowObjId(list, id.get());
    return 0;
}

// On failure the fields are all zero and tm_isdst is -1, so callers get defined contents without a
// result to check.
void FillTimeStruct(struct tm* time, long seconds) {
    const time_t t = static_cast<time_t>(seconds);
    if (::localtime_r(&t, time) == nullptr) {
        std::memset(time, 0, sizeof *time);
        time->tm_isdst = -1;
    }
}

ZctTimeZone* ZctTimeZoneCreate() {
    auto* z = new ZctTimeZone{};
    ::tzset();
    // The names are taken over as strings, so they stay valid when a later tzset changes the C
    // library's own.
    z->standardName = ::tzname[0] != nullptr && ::tzname[0][0] != '\0' ? ::tzname[0] : "UTC";
    z->daylightName =
        ::tzname[1] != nullptr && ::tzname[1][0] != '\0' ? ::tzname[1] : z->standardName;
    // The C library counts seconds west of UTC, so a zone one hour east of it gives -3600.
    z->offset = ::timezone;
    z->daylight = ::daylight ? 1 : 0;
    const time_t now = static_cast<time_t>(qor::ClockNow().seconds);
    struct tm t;
    // A failing conversion counts as daylight saving in force.
    z->daylightNow = ::localtime_r(&now, &t) == nullptr || t.tm_isdst > 0 ? 1 : 0;
    return z;
}

// Switches TZ for the whole process, reads the zone and switches back. If TZ already has the
// wanted value, nothing is changed. A failure to restore is only traced, and the zone is still
// returned.
ZctTimeZone* ZctSpecificTimeZoneCreate(const char* zone) {
    if (zone == nullptr) return nullptr;
    const char* current = std::getenv("TZ");
    if (current != nullptr && std::strcmp(current, zone) == 0) return ZctTimeZoneCreate();
    const bool wasSet = current != nullptr;
    // Copied before setenv, which may invalidate the text that getenv returned.
    const std::string previous = wasSet ? current : "";
    if (::setenv("TZ", zone, 1) != 0) {
        QorTrace("ERROR: Unable to set TZ=%s.", zone);
        return nullptr;
    }
    ZctTimeZone* z = ZctTimeZoneCreate();
    // An unset TZ is unset again: an empty TZ would mean UTC to the C library.
    if (wasSet ? ::setenv("TZ", previous.c_str(), 1) != 0 : ::unsetenv("TZ") != 0) {
        if (wasSet)
            QorTrace("WARNING: Unable to set TZ=%s, for restoring previous TZ value '%s'. ",
                     previous.c_str(), previous.c_str());
        else
            QorTrace("WARNING: Unable to set TZ=, for restoring previous not defined TZ state.");
    }
    ::tzset();
    return z;
}

void ZctTimeZoneDelete(ZctTimeZone* zone) {
    delete zone;
}

bool ZctTimeZonePropertiesNeeded(const ObjVal* properties) {
    // One missing key is enough, and ZctAddTimeZoneProperties then sets all five again.
    for (const char* key : kZoneKeys)
        if (ZctGetProperty(properties, key) == nullptr) return true;
    return false;
}

int ZctAddTimeZoneProperties(ObjVal* properties, const TimeVal* from, const TimeVal* to) {
    if (properties == nullptr || from == nullptr || to == nullptr) return 1;
    const char* tz = ZctGetProperty(properties, "TZ");
    const bool fixed = tz != nullptr && tz[0] != '\0';
    qor::UniquePtr<ZctTimeZone> zone;
    // The property is an offset in the POSIX sense, where the sign counts westwards: "-1" becomes
    // "UTC-1", one hour east of UTC, with an offset of -3600.
    if (fixed) zone.reset(ZctSpecificTimeZoneCreate(("UTC" + std::string(tz)).c_str()));
    if (!zone) zone.reset(ZctTimeZoneCreate());
    if (!zone) return 1;
    char number[32];
    ZctSetProperty(properties, "timezone", zone->standardName.c_str());
    ZctSetProperty(properties, "timezone_dst", zone->daylightName.c_str());
    // A zone given as a fixed offset has no daylight saving, so it gets 0 here and -1 as its
    // switch.
    std::snprintf(number, sizeof number, "%d", fixed ? 0 : zone->daylightNow);
    ZctSetProperty(properties, "daylight_saving", number);
    std::snprintf(number, sizeof number, "%ld", zone->offset);
    ZctSetProperty(properties, "timezone_offset", number);
    const long dstSwitch =
        fixed ? -1
              : ZctFindDstSwitch(static_cast<long>(from->seconds), static_cast<long>(to->seconds));
    std::snprintf(number, sizeof number, "%ld", dstSwitch);
    ZctSetProperty(properties, "dst_switch", number);
    return 0;
}

// Halves the range until two neighbouring seconds remain, one on each side of the change. Returns
// -1 when both ends have the same flag, which is also the case when the range holds a change and
// the change back.
long ZctFindDstSwitch(long a, long b) {
    // Neighbouring seconds must be caught here: the loop would not run, m would stay -1, and the
    // rounding at the end would return 0.
    if (a >= b || b == a + 1) return -1;
    long m = -1;
    while (a + 1 != b) {
        m = a + (b - a) / 2;
        const int fa = dstFlag(a);
        // Only the first pass can end here, as each later step keeps a and b on different sides of
        // the change.
        if (fa == dstFlag(b)) return -1;
        if (dstFlag(m) == fa)
            a = m;
        else
            b = m;
    }
    // The last midpoint is either the second of the change or the one before, and rounding up to
    // an even number gives the change itself when that is even. For a change at 10 between 7 and
    // 13, the midpoints are 10, 8 and 9, and 9 becomes 10.
    return m % 2 != 0 ? m + 1 : m;
}
