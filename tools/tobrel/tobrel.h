// tobrel: turns the ini file of an agent's installation into the .asc texts
// that loftin loads into the agent's configuration tables, written into the
// current folder: startup.asc, blrec.asc, agtacrec.asc, four fixed permission
// tables and dicts.asc.
//
// Every file is built in memory and read back with the text reader before
// anything is written, so that no ini text (nor a "%N" parameter) can break
// a record or add one, and no file gets the same key twice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/runtime/qorown.h"
#include "foundation/values/objval.h"
#include "tools/tobrel/tobrelini.h"

namespace qor {

// An agent of the installation: kind letter ('s', 'c' or 'g'), id, host and
// port, checked (the id is dotted numbers, the port 1..65535).
struct AgentQuartet {
    char kind = 0;
    std::string id;
    std::string host;
    int port = 0;
};

// What [install type] says: the installed agent (kind 0 server, 1 client,
// 2 guiagent; its port is the base port) and its peers in row and triple
// order; uiPort is the user-interface port.
struct InstallStatus {
    int kind = -1;
    AgentQuartet self;
    std::vector<AgentQuartet> peers;
    int uiPort = 0;
};

// A piece of a file: comment lines, and for a record its line(s) with the key
// (and the value, where one is built) that the text must read back as.
struct AscPiece {
    std::string text;
    UniquePtr<ObjVal> key;    // null: comments only
    UniquePtr<ObjVal> value;  // null: the value is not compared
};

struct AscFile {
    std::string name;
    bool secret = false;   // created 0600 whatever the umask
    bool chained = false;  // written only while every earlier chained file could be
    std::vector<AscPiece> pieces;

    std::string Text() const;
};

// One run of the generator over a parsed ini file. Messages collects what is
// printed before "Error generating .asc files".
struct Generation {
    const IniFile* ini = nullptr;
    InstallStatus install;
    std::string messages;
    bool failed = false;

    // Adds "error in [section]: line N: key= what\n" and marks the run failed.
    void RowError(std::string_view section, const IniRow& row, const std::string& what);
    void Error(const std::string& message);
};

constexpr const char* kUsage = "tobrel inifile [parameter ...]\n";
constexpr const char* kGenerationFailed = "Error generating .asc files";

// The text form of a string item's contents ("a\"b" for a"b).
std::string Escaped(std::string_view text);

}  // namespace qor

// The whole program: the exit status (0 files written, 1 usage or the ini file
// cannot be opened, 2 a bad ini line, 3 a generation error). Messages go to
// standard output.
int TobrelMain(int argc, char** argv);

// Builds every file into files and checks it; nothing is written. 0, or 1
// with the reasons in gen->messages. A missing [baselib] leaves blrec.asc out
// of files and also gives 1 while the other files are built.
[[nodiscard]] int BuildAscFiles(qor::Generation* gen, std::vector<qor::AscFile>* files);
// Builds, then writes the files into the current folder: 0, or 1 after
// printing the messages and "Error generating .asc files".
[[nodiscard]] int GenerateAscFiles(const qor::IniFile& ini);

// Reads [install type]: 0; 1 the section is missing; 2 no peer at all; 3 any
// other fault (each described in gen->messages).
[[nodiscard]] int GetInstallStatus(qor::Generation* gen);
// Checks and appends the triple of row values starting at first: 0 or 1.
[[nodiscard]] int ReadAgentQuartet(qor::Generation* gen, const qor::IniRow& row, size_t first,
                                   char kind, std::vector<qor::AgentQuartet>* quartets);
std::vector<qor::AgentQuartet> SelectQuartetsByType(const std::vector<qor::AgentQuartet>& all,
                                                    char kind);

// Each appends its pieces to file; 0, or 1 when a row fails its check.
[[nodiscard]] int GenerateStartup(qor::Generation* gen, qor::AscFile* file);
// 1 also when there is no [baselib] section.
[[nodiscard]] int GenerateBaselib(qor::Generation* gen, qor::AscFile* file);
[[nodiscard]] int GenerateAgentAccessTable(qor::Generation* gen, qor::AscFile* file);
[[nodiscard]] int GenerateLocalPermissions(qor::Generation* gen, qor::AscFile* file);
[[nodiscard]] int GenerateRemotePermissions(qor::Generation* gen, qor::AscFile* file,
                                            const std::vector<qor::AgentQuartet>& peers,
                                            const char* section);
// The four fixed files, in order.
void GenerateDummyAscFiles(std::vector<qor::AscFile>* files);
void GenerateDictsFile(const qor::IniSection& definitions, qor::AscFile* file);
// Key fields directly after the record row at index recordRow, up to the
// first field without "key".
int GetKeyLength(const qor::IniSection& definitions, size_t recordRow);
// The placeholder text of a field type ("0", "0.0", "\"\"", ":", "()"), or
// null for an unknown type.
const char* GetEmptyValueForType(std::string_view type);

// Port of an adapter by the last component of its module id.
int GetLocalTcpNumber(ObjId* module, int base);
// base + the last component of an agent id + 100 (used by nothing).
int GetGlobalTcpNumber(ObjId* agent, int base);
