/*
 * Turns a parsed ini file into the .asc configuration files of an agent and reads the generated
 * texts back before writing them. TobrelMain parses the ini file and calls GenerateAscFiles, which
 * lets BuildAscFiles fill a list of AscFile objects in memory and then writes them.
 * GetInstallStatus has to come first, because the startup and access generators take the agent,
 * its peers and its ports from gen->install. Generators store a record's text beside the key, and
 * often the value, it must read back as; checkFile compares them. Errors gather in Generation,
 * whose failed flag stops the writing.
 */
#include "tools/tobrel/tobrel.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/runtime/qorfile.h"
#include "foundation/runtime/qormem.h"
#include "foundation/store/fire.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalclass.h"

using qor::AgentQuartet;
using qor::AscFile;
using qor::AscPiece;
using qor::Generation;
using qor::IniFile;
using qor::IniRow;
using qor::IniSection;
using qor::UniquePtr;

namespace {

// Measures with a null buffer first, then prints into a string of the right size. The first
// vsnprintf uses up ap, so the second pass needs the copy taken before it. One extra byte holds
// the terminating null that vsnprintf writes and is cut off again. An empty result or a formatting
// failure gives an empty string.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

// The value between double quotes, escaped, as messages show it.
std::string quoted(std::string_view text) {
    return "\"" + qor::Escaped(text) + "\"";
}

// Text for the end of a comment line: escaped, so that a line feed cannot end
// the comment, and never ending in a backslash, which would join the next line.
std::string commentText(std::string_view text) {
    std::string s = qor::Escaped(text);
    if (!s.empty() && s.back() == '\\') s += ' ';
    return s;
}

std::string toAscii(const ObjVal* list) {
    std::string s(ObjValToAsciiSize(list) + 1, '\0');
    size_t n = ObjValToAscii(s.data(), s.size(), list);
    s.resize(n);
    return s;
}

// Dotted numbers, each at most 2147483647: the agent ids that stand raw as
// "(objid) <id>" in the texts.
bool isAgentId(std::string_view text) {
    if (text.empty()) return false;
    // -1 means that no digit has come since the start or the last dot. That turns away "1..2",
    // ".1" and "1.", while "0" is a component of value 0.
    int64_t component = -1;
    for (char c : text) {
        if (c == '.') {
            if (component < 0) return false;
            component = -1;
        } else if (c >= '0' && c <= '9') {
            component = (component < 0 ? 0 : component * 10) + (c - '0');
            // Checked after each digit, so component is at most 2147483647 before the next step
            // and the product fits easily in 64 bits; "2147483648" fails at its last digit.
            if (component > INT32_MAX) return false;
        } else {
            return false;
        }
    }
    return component >= 0;
}

// A decimal port from 1 to max (digits only).
bool readPort(std::string_view text, int max, int* port) {
    // At most five digits keep n below 100000, so the int cannot overflow; "000080" is refused for
    // the same reason. port is written only on success, so a default set by the caller survives a
    // bad text.
    if (text.empty() || text.size() > 5) return false;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > max) return false;
    *port = n;
    return true;
}

// Builds the value lists the texts must read back as.
class Value {
  public:
    // The append methods return the object itself, so nested calls mirror the record text:
    // Value().I(0).S("x") stands for ((int) 0 (string) "x"). A temporary built this way lives
    // until the end of the full expression, which lets it be passed to addRecord as a Value&.
    Value() : list_(_ObjValCreate()) {}
    Value& U(uint32_t v) {
        ObjValGrowUInt(list_.get(), v);
        return *this;
    }
    Value& I(int32_t v) {
        ObjValGrowInt(list_.get(), v);
        return *this;
    }
    Value& S(const std::string& v) {
        ObjValGrowString(list_.get(), v.c_str());
        return *this;
    }
    // id is checked text (isAgentId) or a module id.
    Value& Id(const char* id) {
        UniquePtr<ObjId> made{ObjIdCreate(id)};
        // When no id can be made from the text, the item is left out and the list comes out one
        // short.
        if (made) ObjValGrowObjId(list_.get(), made.get());
        return *this;
    }
    Value& L(const ObjVal* v) {
        ObjValGrowObjVal(list_.get(), v);
        return *this;
    }
    Value& L(const Value& v) { return L(v.Get()); }
    const ObjVal* Get() const { return list_.get(); }
    // Gives the list away, so the Value must not be read or appended to afterwards.
    UniquePtr<ObjVal> Take() { return std::move(list_); }

  private:
    UniquePtr<ObjVal> list_;
};

// The missing key is what marks a piece as a comment. checkFile does not expect a record from it
// but still reads it as part of the whole file, so each line of text needs its own leading # and
// line feed.
void addComment(AscFile* file, std::string text) {
    AscPiece p;
    p.text = std::move(text);
    file->pieces.push_back(std::move(p));
}

// text has to be the written form of key and value; nothing ties them together here, and a
// mismatch shows only when checkFile reads the text back. Both lists are moved out of the
// arguments, so the caller cannot use them again. With a null value only the key is compared.
void addRecord(AscFile* file, std::string text, Value& key, Value* value) {
    AscPiece p;
    p.text = std::move(text);
    p.key = key.Take();
    if (value) p.value = value->Take();
    file->pieces.push_back(std::move(p));
}

const char* moduleText(const char* name) {
    return ObjIdRawString(GetModule(name));
}

const std::string kRule = std::string(72, '#') + "\n";

// lines goes in as it stands, so each line in it must start with # and end with a line feed.
std::string box(const char* lines) {
    return "#\n" + kRule + lines + kRule + "#\n";
}

// Reads the record lines of text: false when the text does not read, or does
// not give the keys (and values, where built) of the pieces, in order.
bool readsBack(const std::string& text, const std::vector<const AscPiece*>& pieces) {
    // fmemopen may refuse a size of zero, and an empty text can match only an empty list of
    // pieces.
    if (text.empty()) return pieces.empty();
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (f == nullptr) return false;
    bool ok = true;
    size_t i = 0;
    for (qor::Record record;;) {
        // A result of 0 is taken as a record, 1 as the end of the text and anything else as text
        // that does not parse.
        int r = record.Read(f);
        if (r == 1) break;
        if (r != 0) {
            ok = false;
            break;
        }
        const AscPiece* want = i < pieces.size() ? pieces[i] : nullptr;
        // Counts the records read, a surplus one included. Two pieces and only one record leave i
        // at 1, and the final comparison with pieces.size() fails.
        ++i;
        ok = want != nullptr && record.Count() == 1 &&
             ObjValCmp(record.Key(), want->key.get()) == 0 &&
             (want->value == nullptr || ObjValCmp(record.Value(0), want->value.get()) == 0);
        if (!ok) break;
    }
    std::fclose(f);
    return ok && i == pieces.size();
}

// Every record reads back alone and within its file, and no key occurs twice.
void checkFile(Generation* gen, const AscFile& file) {
    std::vector<const AscPiece*> records;
    std::set<std::string> keys;
    for (const AscPiece& p : file.pieces) {
        if (!p.key) continue;
        // Keys are compared in the form toAscii gives them, so different spacing in two record
        // texts cannot hide a duplicate.
        std::string keyText = toAscii(p.key.get());
        // Each record is read alone first so that the message can name it. The pass over the whole
        // text at the end catches pieces that disturb each other, such as an unfinished line
        // running into the next piece. The first error ends the check of this file.
        if (!readsBack(p.text, {&p})) {
            gen->Error(format("error in %s: the record %s does not read back\n", file.name.c_str(),
                              keyText.c_str()));
            return;
        }
        if (!keys.insert(keyText).second) {
            gen->Error(format("error in %s: the key %s occurs twice\n", file.name.c_str(),
                              keyText.c_str()));
            return;
        }
        records.push_back(&p);
    }
    if (!readsBack(file.Text(), records))
        gen->Error(format("error in %s: the text does not read back\n", file.name.c_str()));
}

// Written whole or not at all: a full disk never leaves a cut file that
// loads. The secret file is the owner's alone.
bool writeFile(const AscFile& file) {
    const std::string text = file.Text();
    return qor::ReplaceFile(file.name.c_str(), file.secret ? 0600 : 0644, [&](FILE* f) {
               return std::fwrite(text.data(), 1, text.size(), f) == text.size();
           }) == 0;
}

}  // namespace

namespace qor {

std::string AscFile::Text() const {
    std::string text;
    // Pieces are joined with nothing between them, so each must bring its own line feeds.
    for (const AscPiece& p : pieces) text += p.text;
    return text;
}

void Generation::RowError(std::string_view section, const IniRow& row, const std::string& what) {
    // section is a view that need not end in a null, hence the explicit length for %.*s. Because
    // the message goes through Error, a faulty row also sets failed.
    Error(format("error in [%.*s]: line %d: %s= %s\n", static_cast<int>(section.size()),
                 section.data(), row.line, row.key.c_str(), what.c_str()));
}

// Nothing clears failed during a run, so one error is enough for BuildAscFiles to return 1, and
// then no file is written. A message that must not have this effect is appended to messages
// directly.
void Generation::Error(const std::string& message) {
    messages += message;
    failed = true;
}

// The copy provides the terminating null that the C functions need; a null byte within text
// therefore ends it early.
std::string Escaped(std::string_view text) {
    std::string in(text);
    std::string out(StringEscapedSize(in.c_str()) + 1, '\0');
    out.resize(StringEscapify(in.c_str(), out.data()));
    return out;
}

}  // namespace qor

// Maps the last number of a module id to one of eight ports: with base 4000, an id ending in 16
// gets 4006 and one ending in 30 gets 4007. Other endings, and an id that is null, empty or
// unreadable, get base itself. An offset above 7 would also need a lower limit for the base port
// in GetInstallStatus.
int GetLocalTcpNumber(ObjId* module, int base) {
    int32_t last = 0;
    if (module == nullptr || ObjIdLength(module) == 0 ||
        ObjIdGetField(module, ObjIdLength(module) - 1, &last) != 0)
        return base;
    switch (last) {
        case 13:
            return base + 1;
        case 16:
            return base + 6;
        case 20:
            return base + 2;
        case 23:
            return base + 3;
        case 24:
            return base + 4;
        case 29:
            return base + 5;
        case 30:
            return base + 7;
        default:
            return base;
    }
}

// With base 4000, an agent id ending in 7 gives 4107. An id that is null, empty or unreadable
// counts as if it ended in 0 and gives 4100.
int GetGlobalTcpNumber(ObjId* agent, int base) {
    int32_t last = 0;
    if (agent == nullptr || ObjIdLength(agent) == 0 ||
        ObjIdGetField(agent, ObjIdLength(agent) - 1, &last) != 0)
        return base + 100;
    return base + last + 100;
}

// Reads id, host and port from three values in a row; the row must hold values up to first + 2. Id
// and port are both checked before returning, so one call can report two errors, while the host is
// taken as it stands. On failure the result is 1 and quartets stays unchanged.
int ReadAgentQuartet(Generation* gen, const IniRow& row, size_t first, char kind,
                     std::vector<AgentQuartet>* quartets) {
    AgentQuartet q;
    q.kind = kind;
    q.id = row.values[first];
    q.host = row.values[first + 1];
    const std::string& port = row.values[first + 2];
    bool ok = true;
    if (!isAgentId(q.id)) {
        gen->RowError("install type", row, "agent id " + quoted(q.id) + " is not dotted numbers");
        ok = false;
    }
    if (!readPort(port, 65535, &q.port)) {
        gen->RowError("install type", row,
                      "port " + quoted(port) + " is not a number from 1 to 65535");
        ok = false;
    }
    if (ok) quartets->push_back(std::move(q));
    return ok ? 0 : 1;
}

// The copies keep their order, and an agent listed twice also appears twice.
std::vector<AgentQuartet> SelectQuartetsByType(const std::vector<AgentQuartet>& all, char kind) {
    std::vector<AgentQuartet> out;
    for (const AgentQuartet& q : all)
        if (q.kind == kind) out.push_back(q);
    return out;
}

// Fills gen->install from the [install type] section. Returns 0 when it is complete, 1 when the
// section is missing, 2 when there are no peers and 3 when a row is faulty or the agent itself is
// not named. After any result but 0 the contents may be partial and must not be used.
int GetInstallStatus(Generation* gen) {
    const IniSection* section = GetParsedSection(*gen->ini, "install type");
    if (section == nullptr) {
        gen->Error("[install type] section missing\n");
        return 1;
    }
    qor::InstallStatus& st = gen->install;
    st = {};
    const IniRow* self = nullptr;
    const IniRow* uiport = nullptr;
    bool faulty = false;
    for (const IniRow& row : section->rows) {
        const std::string& key = row.key;
        if (key == "server" || key == "client" || key == "guiagent") {
            self = &row;  // the last one counts
        } else if (key == "servers" || key == "clients" || key == "guiagents") {
            if (row.values.size() % 3 != 0) {
                gen->RowError(
                    "install type", row,
                    format("has %zu values, not triples of id,host,port", row.values.size()));
                faulty = true;
                continue;
            }
            // The first letter of the key turns servers, clients and guiagents into the kinds 's',
            // 'c' and 'g' that SelectQuartetsByType is asked for. A row without values passes the
            // test for triples and adds no peer.
            for (size_t i = 0; i < row.values.size(); i += 3)
                if (ReadAgentQuartet(gen, row, i, key[0], &st.peers) != 0) faulty = true;
        } else if (key == "uiport" && uiport == nullptr) {
            // Here the first row counts and later ones are ignored, unlike the row for the agent
            // itself.
            uiport = &row;
        }
    }
    if (self == nullptr) {
        gen->Error("error in [install type]: no client=,server= or guiagent=\n");
        return 3;
    }
    // 0 is a server, 1 a client and 2 a guiagent; GenerateAgentAccessTable relies on the 0.
    st.kind = self->key == "server" ? 0 : self->key == "client" ? 1 : 2;
    std::vector<AgentQuartet> own;
    if (ReadAgentQuartet(gen, *self, 0, self->key[0], &own) != 0) {
        faulty = true;
    } else {
        st.self = own[0];
        // The adapters listen on base to base + 7.
        if (st.self.port > 65535 - 7) {
            gen->RowError(
                "install type", *self,
                "base port " + quoted(self->values[2]) + " is not a number from 1 to 65528");
            faulty = true;
        }
    }
    // The default is the port after the agent's own, so 4000 gives 4001. It stays when there is no
    // uiport row or when that row does not have exactly one value.
    st.uiPort = st.self.port + 1;
    if (uiport != nullptr && uiport->values.size() == 1 &&
        !readPort(uiport->values[0], 65535, &st.uiPort)) {
        gen->RowError("install type", *uiport,
                      "port " + quoted(uiport->values[0]) + " is not a number from 1 to 65535");
        faulty = true;
    }
    // Faults are only noted up to this point, so that one run reports all the bad rows it finds.
    if (faulty) return 3;
    if (st.peers.empty()) {
        gen->Error("error in [install type]: no clients=,servers= or guiagents=\n");
        return 2;
    }
    return 0;
}

// Writes the startup records in the order adapters, routes, user interface port, log subscription.
// It needs gen->install filled by GetInstallStatus. A faulty internal adapter row is reported and
// skipped, and the result is then 1, but the remaining records are still generated so that further
// errors can show.
int GenerateStartup(Generation* gen, AscFile* file) {
    const qor::InstallStatus& st = gen->install;
    const char* self = st.self.id.c_str();
    const int base = st.self.port;
    int result = 0;
    addComment(file, format("#Agent startup configuration\n#Agent: %s\n", self) +
                         "#record = AdapterId SequenceNum AdapterSpecificCommand "
                         "AdapterSpecificData\n" +
                         box("#  Commands to AgentManager\n"
                             "#\n"
                             "#  command 0: insert adapter\n"
                             "#      data: adapterid adaptertype startup_parms\n"));

    const IniSection* internal = GetParsedSection(*gen->ini, "internal adapters");
    int seq = 0;
    if (internal != nullptr) {
        for (const IniRow& row : internal->rows) {
            // Counted before the row is checked, so a rejected row still uses up its number.
            ++seq;
            const char* module = moduleText(row.key.c_str());
            // The start text stands raw in the record: it must read as list items.
            const std::string start = row.values.empty() ? "" : row.values[0];
            // With the brackets an empty start text becomes "()", which reads as an empty list.
            const std::string list = "(" + start + ")";
            UniquePtr<ObjVal> items{_ObjValCreate()};
            if (ObjValFromAscii(list.c_str(), list.size(), items.get()) != 0) {
                gen->RowError("internal adapters", row,
                              "start text " + quoted(start) + " is not a list of items");
                result = 1;
                continue;
            }
            Value value;
            value.U(0).L(Value().Id(module).Id(module).L(items.get()));
            AscPiece piece;
            piece.text = format(
                "# insert internal %s adapter\n"
                "((objid) 1.2.3.1 (int) %d) = (((uint) 0 (objval) ((objid) %s (objid) "
                "%s(objval) (%s))))\n",
                row.key.c_str(), seq, module, module, start.c_str());
            piece.key = Value().Id("1.2.3.1").I(seq).Take();
            piece.value = value.Take();
            // A start text that reads alone may still end the line early ("#",
            // a line feed): the record itself must read back as built.
            if (!readsBack(piece.text, {&piece})) {
                gen->RowError("internal adapters", row,
                              "start text " + quoted(start) + " is not a list of items");
                result = 1;
                continue;
            }
            file->pieces.push_back(std::move(piece));
        }
        // Three internal adapters get 1 to 3 and the first external one gets 5. Without the
        // internal section the external ones start at 1.
        ++seq;  // one sequence number is left out between the two kinds
    }

    const IniSection* external = GetParsedSection(*gen->ini, "external adapters");
    const char* ipc = moduleText("ipc");
    if (external != nullptr) {
        for (const IniRow& row : external->rows) {
            ++seq;
            const char* module = moduleText(row.key.c_str());
            const int port = GetLocalTcpNumber(GetModule(row.key.c_str()), base);
            Value args;
            args.S(format("A:127.0.0.1:%d", port));
            for (size_t k = 1; k < row.values.size(); ++k) args.S(row.values[k]);
            // The row must have at least one value. The first is the program; the others have
            // already been appended to args after the address.
            const std::string& program = row.values[0];
            const std::string local = format("P:127.0.0.1:%d", port);
            Value value;
            // The expected list holds the program unescaped, while the record text holds it
            // escaped, since reading the record undoes the escapes.
            value.U(0).L(
                Value().Id(module).Id(ipc).L(Value().I(0).S(local).S(program).L(args.Get())));
            addRecord(file,
                      format("#external adapters to be inserted:\n"
                             "# insert external %s adapter\n"
                             "((objid) 1.2.3.1 (int) %d) = (((uint) 0 (objval) (\\\n"
                             "(objid) %s (objid) %s (objval) ((int) 0 (string) \"%s\" (string) "
                             "\"%s\" (objval) %s))))\n",
                             row.key.c_str(), seq, module, ipc, local.c_str(),
                             qor::Escaped(program).c_str(), toAscii(args.Get()).c_str()),
                      Value().Id("1.2.3.1").I(seq), &value);
        }
    }

    addComment(file, box("#  Commands to RouterAdapter\n"
                         "#\n"
                         "#  command 1100: Add a RouteDefinition\n"));
    // Numbers the RouterAdapter records, which share one id in their keys and differ only in this
    // number. With two peers the alias gets 1, the listen record 2, the peers 3 and 4, and the
    // command that opens the routes 5.
    int route = 1;
    if (!st.peers.empty()) {
        const AgentQuartet& first = st.peers.front();
        Value alias;
        alias.U(1911).L(Value().S("default").S(first.id));
        addRecord(file,
                  format("# alias to default, first hop: %s \n"
                         "((objid) 1.2.3.4 (int) %d ) = (( (uint) 1911 \\\n"
                         "(objval) ((string) \"default\" (string) \"%s\")))\n",
                         first.id.c_str(), route, qor::Escaped(first.id).c_str()),
                  Value().Id("1.2.3.4").I(route), &alias);
    }
    // Raised even when no alias was written, so the listen record has number 2 in either case.
    ++route;
    Value listen;
    // Value().Get() supplies the empty list that the text writes as "(objval) ()".
    listen.U(1920).L(
        Value().I(0).S("listen").S("0").S(format("P:DEST_ANY:%d", base)).L(Value().Get()));
    addRecord(file,
              format("# add listen to  LinkProtocol TCPIP \n"
                     "((objid) 1.2.3.4 (int) %d) = (( (uint) 1920 \\\n"
                     "(objval) ((int) 0 (string) \"listen\" (string) \"0\" \\\n"
                     "(string) \"P:DEST_ANY:%d\" (objval) () )))\n",
                     route, base),
              Value().Id("1.2.3.4").I(route), &listen);
    for (const AgentQuartet& peer : st.peers) {
        ++route;
        // The host has not been checked, so the address is escaped in the record text. The peer id
        // needs no escaping in the comment line, as isAgentId lets only digits and dots through.
        const std::string address = format("A:%s:%d", peer.host.c_str(), peer.port);
        Value value;
        value.U(1920).L(Value().I(1).S(peer.id).S("0").S(address).L(Value().Get()));
        addRecord(file,
                  format("# route to %s, LinkProtocol TCPIP \n"
                         "((objid) 1.2.3.4 (int) %d) = (( (uint) 1920 \\\n"
                         "(objval) ((int) 1 (string) \"%s\" (string) \"0\" \\\n"
                         "(string) \"%s\" (objval) () )))\n",
                         peer.id.c_str(), route, qor::Escaped(peer.id).c_str(),
                         qor::Escaped(address).c_str()),
                  Value().Id("1.2.3.4").I(route), &value);
    }
    ++route;
    Value open;
    open.U(1500).L(Value().Get());
    addRecord(file,
              "#\n" + kRule + "#  Command 1500: Open All Routes (may activate links)\n" + kRule +
                  format("((objid) 1.2.3.4 (int) %d) = (((uint) 1500 (objval) ()))\n#\n#\n", route),
              Value().Id("1.2.3.4").I(route), &open);

    addComment(file, box("#  Commands to UIAdapter\n"
                         "#\n"
                         "#  command 2001: add port to listen to\n"));
    const std::string ui = format("P:127.0.0.1:%d", st.uiPort);
    Value uiValue;
    uiValue.U(2001).L(Value().I(0).S(ui));
    addRecord(file,
              format("# listen to tcpip port %d\n"
                     "((objid) 1.2.3.13 (int) 1) = (((uint) 2001 (objval) ((int) 0 (string) "
                     "\"%s\")))\n",
                     st.uiPort, ui.c_str()),
              Value().Id("1.2.3.13").I(1), &uiValue);

    addComment(file, box("#  Commands to LogCollector\n"
                         "#\n"
                         "#  command 80: subscribe with a LogAdapter\n"
                         "#      (an empty filter means all events)\n"));
    Value log;
    log.U(80).L(Value().Id(self).Id("1.2.3.14").L(Value().L(Value().U(1).U(4))));
    addRecord(file,
              format("# subscribe to local log\n"
                     "((objid) 1.2.3.15 (int) 1) = (((uint) 80 (objval) ((objid) %s (objid) "
                     "1.2.3.14 (objval) ((objval) ((uint) 1 (uint) 4) ) )))\n",
                     self),
              Value().Id("1.2.3.15").I(1), &log);
    return result;
}

// Makes one record for each row, with the key as a string and the values as a single list. A row
// with a bad agent id is reported and left out, and the result is then 1.
int GenerateBaselib(Generation* gen, AscFile* file) {
    const IniSection* section = GetParsedSection(*gen->ini, "baselib");
    if (section == nullptr) {
        // Appended without Error, so failed stays false: the other files are still written,
        // although GenerateAscFiles ends with 1 and prints this message.
        gen->messages += "[baselib] section missing\n";
        return 1;
    }
    static const char* const agentKeys[] = {"Local Agent", "Audit Controller Agent",
                                            "Certificate Authority Agent", "Verdanth Agent"};
    int result = 0;
    for (const IniRow& row : section->rows) {
        Value list;
        if (InArray(row.key, agentKeys)) {
            // Rows with one of the agent keys use only their first value and store it as an objid;
            // the other rows store all their values as strings.
            const std::string id = row.values.empty() ? "" : row.values[0];
            if (!isAgentId(id)) {
                gen->RowError("baselib", row, "agent id " + quoted(id) + " is not dotted numbers");
                result = 1;
                continue;
            }
            list.Id(id.c_str());
        } else {
            for (const std::string& v : row.values) list.S(v);
        }
        Value value;
        value.L(list.Get());
        addRecord(file,
                  format("((string) \"%s\") = (((objval) %s))\n", qor::Escaped(row.key).c_str(),
                         toAscii(list.Get()).c_str()),
                  Value().S(row.key), &value);
    }
    return result;
}

namespace {

// One access row: req of agent may reach target.
void grant(AscFile* file, const std::string& agent, const std::string& target,
           const std::string& req) {
    const char* targetId = moduleText(target.c_str());
    const char* reqId = moduleText(req.c_str());
    Value value;  // empty
    // The key is target, agent, requester, which is not the order of the parameters. The same
    // combination granted twice gives two equal keys, and checkFile then rejects the file; a peer
    // listed twice under clients= can cause this.
    addRecord(file,
              format("#give %s of agent %s access to %s\n"
                     "((objid) %s (objid) %s (objid) %s) = (())\n",
                     req.c_str(), agent.c_str(), target.c_str(), targetId, agent.c_str(), reqId),
              Value().Id(targetId).Id(agent.c_str()).Id(reqId), &value);
}

// The rows of section for one agent: each value may reach the key; a key
// alone may reach itself.
void grantSection(Generation* gen, AscFile* file, const char* section, const std::string& agent) {
    const IniSection* s = GetParsedSection(*gen->ini, section);
    // A missing section grants nothing and is not an error.
    if (s == nullptr) return;
    for (const IniRow& row : s->rows) {
        // A row x with the values y and z lets y and z reach x but does not let x reach itself.
        if (row.values.empty()) grant(file, agent, row.key, row.key);
        for (const std::string& req : row.values) grant(file, agent, row.key, req);
    }
}

}  // namespace

int GenerateLocalPermissions(Generation* gen, AscFile* file) {
    addComment(file, "#local permissions\n");
    grantSection(gen, file, "local permissions", gen->install.self.id);
    return 0;
}

// Repeats the whole section for each peer: three peers and two rows with one value each give six
// records.
int GenerateRemotePermissions(Generation* gen, AscFile* file,
                              const std::vector<AgentQuartet>& peers, const char* section) {
    for (const AgentQuartet& peer : peers) grantSection(gen, file, section, peer.id);
    return 0;
}

int GenerateAgentAccessTable(Generation* gen, AscFile* file) {
    addComment(file, format("#AgentAccessTable\n#Agent: %s\n", gen->install.self.id.c_str()) +
                         "#record = TargetAdapter ReqAgent ReqAdapter = (( ))\n" + kRule);
    int result = GenerateLocalPermissions(gen, file);
    // A copy, so that the ids added for a server stay out of gen->install.
    std::vector<AgentQuartet> peers = gen->install.peers;
    if (gen->install.kind == 0) {
        // A server also answers agents it has not met yet.
        peers.push_back({'s', "0.0.0.0", "", 0});
        peers.push_back({'c', "0.0.0.1", "", 0});
        peers.push_back({'g', "0.0.0.2", "", 0});
    }
    addComment(file, "#server permissions(what servers can do on this agent)\n");
    // The peers are split by kind because each kind has its own permission section; a peer gets
    // nothing from the sections of the other kinds.
    result |= GenerateRemotePermissions(gen, file, SelectQuartetsByType(peers, 's'),
                                        "server permissions");
    addComment(file, "#client permissions (what clients can do on this agent)\n");
    result |= GenerateRemotePermissions(gen, file, SelectQuartetsByType(peers, 'c'),
                                        "client permissions");
    addComment(file, "#guiagent permissions (what guiagents can do on this agent)\n");
    result |= GenerateRemotePermissions(gen, file, SelectQuartetsByType(peers, 'g'),
                                        "guiagent permissions");
    return result;
}

// Adds four files whose contents do not depend on the ini file. The key of each record is given a
// second time as separate text, so record and key must be changed together or checkFile reports an
// error. No expected value is stored, so only the keys are compared.
void GenerateDummyAscFiles(std::vector<AscFile>* files) {
    struct Fixed {
        const char* name;
        const char* comments;
        const char* record;
        const char* key;
    };
    static const Fixed fixed[] = {
        {"aurolrec.asc",
         "#ACLAuthTable\n"
         "#record = NACLId AuthId = Access\n"
         "#ACCESS_ALL = 2147483647, the system group is 3.1.1\n",
         "((objid) 3.3.1  (objid) 3.1.1 ) = (( (uint) 2147483647))\n",
         "((objid) 3.3.1 (objid) 3.1.1)"},
        {"authrec.asc",
         "#AuthRoleTable\n"
         "#record = RoleId = Authgroups\n",
         "((objid) 2.2.1 ) = (( (objval) ((objid) 3.1.1) ))\n", "((objid) 2.2.1)"},
        {"euserrec.asc",
         "#UserTable: the users of the system\n"
         "#record = user id = roles\n"
         "#the system users have one role, the kernel role\n",
         "((objid) 2.1.1.1.1.5.4.1.2.3.1)  = (( (objval) ((objid) 2.2.1) ))\n",
         "((objid) 2.1.1.1.1.5.4.1.2.3.1)"},
        {"rulerec.asc",
         "#local RuleTable\n"
         "#record = ObjectClass ObjectName TargetAdapter = ACLId\n",
         "((objid) 3.2.1.2.3.1 (objval) ((string) \"\") (objid) 1.2.3.1 ) = \\\n"
         "(((objid) 3.3.1 ))\n",
         "((objid) 3.2.1.2.3.1 (objval) ((string) \"\") (objid) 1.2.3.1)"},
    };
    for (const Fixed& f : fixed) {
        AscFile file;
        file.name = f.name;
        // Marks the files that GenerateAscFiles stops writing once one of them has failed.
        file.chained = true;
        AscPiece p;
        p.text = std::string(f.comments) +
                 "#a placeholder record: the permission checker finds an entry\n" + f.record;
        p.key.reset(_ObjValCreate());
        // A key text that does not parse leaves the piece without a key. checkFile then finds a
        // record in the text that it does not expect and reports the file.
        if (ObjValFromAscii(f.key, std::strlen(f.key), p.key.get()) != 0) p.key.reset();
        file.pieces.push_back(std::move(p));
        files->push_back(std::move(file));
    }
}

// Serves two purposes: the result is the text of an empty value for a dictionary field, and null
// tells GetKeyLength that a word is not a field type.
const char* GetEmptyValueForType(std::string_view type) {
    static const char* const empty[][2] = {
        {"uint", "0"},   {"int", "0"},    {"float", "0.0"}, {"string", "\"\""},
        {"time", "0.0"}, {"octstr", ":"}, {"objval", "()"}, {"objid", "0"},
    };
    for (const auto& e : empty)
        if (type == e[0]) return e[1];
    return nullptr;
}

// Counts the field rows right after the record row that have exactly two values, and stops at the
// first other row. Key fields must therefore come first: rows with two, two, one and two values
// give 2, not 3.
int GetKeyLength(const IniSection& definitions, size_t recordRow) {
    int n = 0;
    for (size_t i = recordRow + 1; i < definitions.rows.size(); ++i) {
        const IniRow& row = definitions.rows[i];
        if (row.values.size() != 2 || GetEmptyValueForType(row.values[0]) == nullptr) break;
        ++n;
    }
    return n;
}

// Builds one nested record for each database in a single pass over the rows. The three flags tell
// which levels are open, and a new row first closes the levels that cannot contain it. The first
// row must be a database, because the other kinds append to the last piece. Other rows must name a
// type that GetEmptyValueForType knows, as its result goes straight to %s.
void GenerateDictsFile(const IniSection& definitions, AscFile* file) {
    bool inDatabase = false, inTable = false, inRecord = false;
    // Closing text goes to the end of the current database's record.
    auto close = [&](bool record, bool table, bool database) {
        // Refers to the last piece, so close must not be called before the first database row has
        // added one.
        std::string& text = file->pieces.back().text;
        if (record && inRecord) text += "))\\\n";
        if (table && inTable) text += "))\\\n";
        // Levels are closed from the inside out, and the counts must match the opening texts: two
        // brackets each for a record and a table, four for a database. A table row that follows a
        // record thus writes two pairs.
        if (database && inDatabase) text += "))))\\\n";
        inRecord = inRecord && !record;
        inTable = inTable && !table;
        inDatabase = inDatabase && !database;
    };
    int n = 0;
    for (size_t i = 0; i < definitions.rows.size(); ++i) {
        const IniRow& row = definitions.rows[i];
        const std::string& kind = row.values[0];
        const std::string name = qor::Escaped(row.key);
        if (kind == "database") {
            if (inDatabase) close(true, true, true);
            ++n;
            AscPiece p;
            p.text = format(
                "# definition of database %s\n"
                "((objid) 4.1.1.%d) = (((objval) (%s(string) \"%s\" (uint) 0 (objval) (\\\n",
                commentText(row.key).c_str(), n, row.values.size() == 2 ? "relational" : "",
                name.c_str());
            // Databases are numbered from 1, so the second one has the key 4.1.1.2. No value is
            // stored, which means that the nested text is checked for being readable but not for
            // its content.
            p.key = Value().Id(format("4.1.1.%d", n).c_str()).Take();
            file->pieces.push_back(std::move(p));
            inDatabase = true;
        } else if (kind == "table") {
            close(true, true, false);
            file->pieces.back().text +=
                format(" (objval) ((string) \"%s\" (uint) 0 (objval) (\\\n", name.c_str());
            inTable = true;
        } else if (kind == "record") {
            close(true, false, false);
            // The number is the count of key fields, found by looking ahead before the field rows
            // themselves are written.
            file->pieces.back().text +=
                format("   (objval) ((string) \"%s\" (uint) %d (objval) (\\\n", name.c_str(),
                       GetKeyLength(definitions, i));
            inRecord = true;
        } else {
            file->pieces.back().text +=
                format("      (objval) (atom (string) \"%s\" (%s) %s)\\\n", name.c_str(),
                       kind.c_str(), GetEmptyValueForType(kind));
        }
    }
    // Without any database there is no piece to close, and the file stays empty.
    if (inDatabase) close(true, true, true);
}

// Fills files in memory and returns 0 when all is well, 1 when nothing may be written and 2 when
// only the [baselib] section is missing. A bad install status ends it at once, since the other
// generators depend on it. Later errors only set failed, so the remaining generators still run and
// add their messages.
int BuildAscFiles(Generation* gen, std::vector<AscFile>* files) {
    files->clear();
    if (GetInstallStatus(gen) != 0) return 1;
    AscFile startup;
    startup.name = "startup.asc";
    if (GenerateStartup(gen, &startup) != 0) gen->failed = true;
    files->push_back(std::move(startup));

    AscFile blrec;
    blrec.name = "blrec.asc";
    // Makes writeFile create the file with mode 0600 instead of 0644.
    blrec.secret = true;
    bool withBaselib = GetParsedSection(*gen->ini, "baselib") != nullptr;
    // Called even without the section, to get its message into messages; the result 1 counts as a
    // failure only when the section exists.
    if (GenerateBaselib(gen, &blrec) != 0 && withBaselib) gen->failed = true;
    if (withBaselib) files->push_back(std::move(blrec));

    AscFile access;
    access.name = "agtacrec.asc";
    if (GenerateAgentAccessTable(gen, &access) != 0) gen->failed = true;
    files->push_back(std::move(access));

    GenerateDummyAscFiles(files);

    if (const IniSection* definitions = GetParsedSection(*gen->ini, "database definitions")) {
        AscFile dicts;
        dicts.name = "dicts.asc";
        GenerateDictsFile(*definitions, &dicts);
        files->push_back(std::move(dicts));
    }
    // Reading back is done only when the generators found no error. Each file is checked even if
    // an earlier one failed, and a failure here also leads to the result 1.
    if (!gen->failed)
        for (const AscFile& f : *files) checkFile(gen, f);
    if (gen->failed) return 1;
    return withBaselib ? 0 : 2;
}

int GenerateAscFiles(const IniFile& ini) {
    Generation gen;
    gen.ini = &ini;
    std::vector<AscFile> files;
    int built = BuildAscFiles(&gen, &files);
    bool ok = built == 0;
    // The result 2 still writes the files, but ok is already false, so the messages are printed
    // and the function returns 1.
    if (built != 1) {
        bool chainOpen = true;
        for (const AscFile& f : files) {
            // If aurolrec.asc cannot be written, the other three chained files are skipped, while
            // dicts.asc is still tried. Files written before the failure stay in place.
            if (f.chained && !chainOpen) continue;
            if (!writeFile(f)) {
                gen.messages += format("Could not write %s\n", f.name.c_str());
                ok = false;
                if (f.chained) chainOpen = false;
            }
        }
    }
    if (ok) return 0;
    std::fputs(gen.messages.c_str(), stdout);
    std::fputs(qor::kGenerationFailed, stdout);
    return 1;
}

// Returns 0 on success, 1 for a missing argument or an ini file that cannot be opened, 2 for a
// parse error and 3 when generation fails.
int TobrelMain(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(qor::kUsage, stdout);
        return 1;
    }
    FireInit();  // the dictionary classes, for reading dicts.asc back
    qor::IniFile ini;
    int badLine = 0, problem = 0;
    // The parameters start at argv[1], so the first one is the path of the ini file itself.
    qor::IniParams params(const_cast<const char* const*>(argv + 1), static_cast<size_t>(argc - 1));
    // The result is kept in status rather than returned from the switch, so that each branch
    // reaches the cleanup below.
    int status = 0;
    switch (ParseIniFile(argv[1], params, &ini, &badLine, &problem)) {
        case qor::kIniOk:
            status = GenerateAscFiles(ini) == 0 ? 0 : 3;
            break;
        case qor::kIniCannotOpen:
            std::printf("Could not open %s\n", argv[1]);
            status = 1;
            break;
        default:
            std::printf("Error parsing ini file at line %d\n", badLine);
            std::printf("%s\n", qor::IniLineProblemText(problem));
            status = 2;
            break;
    }
    // The values built for the records were released when GenerateAscFiles returned, before the
    // classes and their table are taken down.
    FireExit();
    ObjValClassTableDelete();
    std::fflush(stdout);
    return status;
}
