/*
 * Checks the generator from ini text to finished file texts without writing any file. The
 * fixture's Build feeds the text line by line to ParseIniLine, then lets BuildAscFiles fill
 * files_, and the tests look at those files and at the messages in gen_. Texts are compared in two
 * ways: Records passes both the generated and the handwritten text through the same record reader,
 * so spacing and continued lines do not matter, while LinesStarting and plain searches check
 * comments and exact spelling. FireInit has to run before the first build, which the suite set-up
 * takes care of.
 */
#include "tools/tobrel/tobrel.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qormem.h"
#include "foundation/store/fire.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"

namespace {

using Lines = std::vector<std::string>;

// The buffer is one character larger than the size asked for, and the string is then cut to the
// length the writer returns, so no padding zeros take part in comparisons.
std::string Ascii(const ObjVal* v) {
    std::string s(ObjValToAsciiSize(v) + 1, '\0');
    s.resize(ObjValToAscii(s.data(), s.size(), v));
    return s;
}

// The records of a text as the record reader gives them, one
// "key = values" line each in the writer's form; "<error N>" ends a text
// that does not read.
Lines Records(const std::string& text) {
    Lines out;
    // An empty text is a valid file with no records, as an empty [database definitions] gives, and
    // fmemopen may refuse a buffer of size zero.
    if (text.empty()) return out;
    // The cast only satisfies the fmemopen signature: the stream is opened for reading, so text is
    // not changed. The stream reads from the string's own memory and is closed before the function
    // returns.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    for (;;) {
        ObjVal* key = nullptr;
        ObjVal** values = nullptr;
        uint32_t count = 0;
        int r = ObjValAsciReadRecord(f, &key, &values, &count);
        // Result 1 is the normal end of the text. Other nonzero results become an "<error N>"
        // line, so a broken text shows up as a difference in the compared lists instead of ending
        // early unnoticed.
        if (r == 1) break;
        if (r != 0) {
            out.push_back("<error " + std::to_string(r) + ">");
            break;
        }
        std::string line = Ascii(key) + " = ";
        // The values are joined with no separator. That is enough for comparison because both
        // sides go through this function, and the "(type)" in front of each item marks where it
        // begins.
        for (uint32_t i = 0; i < count; ++i) {
            line += Ascii(values[i]);
            _ObjValDelete(values[i]);
        }
        _ObjValDelete(key);
        // The reader hands over the key, the values and the array that holds them. The values go
        // first, inside the loop, since the array is needed to reach them.
        QOR_FREE(values);
        out.push_back(line);
    }
    std::fclose(f);
    return out;
}

// The lines of text that start with prefix.
Lines LinesStarting(const std::string& text, const std::string& prefix) {
    Lines out;
    std::istringstream in(text);
    // Works on physical lines: a record continued with a backslash counts as several lines, and
    // only those that begin with the prefix are kept. Asking rfind to search from position 0 makes
    // it a test of the line's start, not a search through the line.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// The worked installation: a client with one server peer.
const char* const kWorked =
    "[install type]\n"
    "client=4.1.1.2,hostA,7000\n"
    "servers=4.1.1.1,central,7000\n"
    "[internal adapters]\n"
    "timer\n"
    "route\n"
    "userinterface\n"
    "[external adapters]\n"
    "AuditController=/opt/x/ctl,-v\n"
    "[baselib]\n"
    "Install Path=./\n";

// gtest makes a new fixture object for each test, so the members carry over only between several
// Build calls inside one test.
class Tobrel : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite, so that the module names and object values
    // used by the builds and by the helpers are ready.
    static void SetUpTestSuite() { FireInit(); }

    // Parses ini text and builds the files: BuildAscFiles's result, or -1
    // for an ini that does not parse.
    int Build(const std::string& text, std::vector<const char*> params = {"t.ini"}) {
        // Rows of an earlier build must go first, since the parser adds to this object through
        // state.ini.
        ini_ = {};
        qor::IniParseState state;
        state.ini = &ini_;
        std::istringstream in(text);
        std::string line;
        for (int n = 1; std::getline(in, line); ++n)
            if (ParseIniLine(&state, line, params, n) != 0) return -1;
        // A new Generation clears the messages, the failed mark and the install status of the
        // build before. After a result of -1 this line is not reached, so gen_ and files_ still
        // show the previous build.
        gen_ = {};
        gen_.ini = &ini_;
        // files_ is not emptied here. Tests that build more than once, such as the one that
        // expects dicts.asc to be absent after a second build, depend on BuildAscFiles replacing
        // the old contents.
        return BuildAscFiles(&gen_, &files_);
    }

    // The pointer leads into files_, so it is good only until the next Build. Null means that the
    // file was not produced.
    const qor::AscFile* File(const std::string& name) const {
        for (const qor::AscFile& f : files_)
            if (f.name == name) return &f;
        return nullptr;
    }
    // An absent file gives "<absent>" and not an empty string, because a file may rightly be empty
    // and the two cases must not look the same.
    std::string Text(const std::string& name) const {
        const qor::AscFile* f = File(name);
        return f ? f->Text() : "<absent>";
    }
    Lines Names() const {
        Lines out;
        for (const qor::AscFile& f : files_) out.push_back(f.name);
        return out;
    }

    // gen_ points at ini_, so both live in the fixture and remain valid while a test looks at the
    // results.
    qor::IniFile ini_;
    qor::Generation gen_;
    std::vector<qor::AscFile> files_;
};

// Follows one complete installation through all sections. The base port 7000 gives 7001 for the
// user interface and 7003 for AuditController, and the peer "central" becomes both the default
// alias and a route.
TEST_F(Tobrel, WorkedInstallationGivesTheRecordLines) {
    ASSERT_EQ(Build(kWorked), 0) << gen_.messages;
    // The names come in build order. dicts.asc is missing from the list because the ini text has
    // no [database definitions] section.
    EXPECT_EQ(Names(), (Lines{"startup.asc", "blrec.asc", "agtacrec.asc", "aurolrec.asc",
                              "authrec.asc", "euserrec.asc", "rulerec.asc"}));
    // The three internal adapters take sequence numbers 1 to 3 and the external one takes 5, so
    // number 4 stays unused. The uneven spacing, as in "(int) 1 )", is part of the expected text
    // because the lines are also searched for byte by byte below.
    const std::string want =
        "((objid) 1.2.3.1 (int) 1) = (((uint) 0 (objval) ((objid) 1.2.3.9 (objid) "
        "1.2.3.9(objval) ())))\n"
        "((objid) 1.2.3.1 (int) 2) = (((uint) 0 (objval) ((objid) 1.2.3.4 (objid) "
        "1.2.3.4(objval) ())))\n"
        "((objid) 1.2.3.1 (int) 3) = (((uint) 0 (objval) ((objid) 1.2.3.13 (objid) "
        "1.2.3.13(objval) ())))\n"
        "((objid) 1.2.3.1 (int) 5) = (((uint) 0 (objval) (\\\n"
        "(objid) 1.2.4.23 (objid) 1.2.3.18 (objval) ((int) 0 (string) \"P:127.0.0.1:7003\" "
        "(string) \"/opt/x/ctl\" (objval) ((string) \"A:127.0.0.1:7003\"(string) \"-v\")))))\n"
        "((objid) 1.2.3.4 (int) 1 ) = (( (uint) 1911 \\\n"
        "(objval) ((string) \"default\" (string) \"4.1.1.1\")))\n"
        "((objid) 1.2.3.4 (int) 2) = (( (uint) 1920 \\\n"
        "(objval) ((int) 0 (string) \"listen\" (string) \"0\" \\\n"
        "(string) \"P:DEST_ANY:7000\" (objval) () )))\n"
        "((objid) 1.2.3.4 (int) 3) = (( (uint) 1920 \\\n"
        "(objval) ((int) 1 (string) \"4.1.1.1\" (string) \"0\" \\\n"
        "(string) \"A:central:7000\" (objval) () )))\n"
        "((objid) 1.2.3.4 (int) 4) = (((uint) 1500 (objval) ()))\n"
        "((objid) 1.2.3.13 (int) 1) = (((uint) 2001 (objval) ((int) 0 (string) "
        "\"P:127.0.0.1:7001\")))\n"
        "((objid) 1.2.3.15 (int) 1) = (((uint) 80 (objval) ((objid) 4.1.1.2 (objid) 1.2.3.14 "
        "(objval) ((objval) ((uint) 1 (uint) 4) ) )))\n";
    const std::string startup = Text("startup.asc");
    // Proves that the file holds exactly these records in this order, with none added. It says
    // nothing about spacing, since both texts are rewritten in the writer's form.
    EXPECT_EQ(Records(startup), Records(want));
    // Byte for byte too: every record line of the worked example stands in the file.
    std::istringstream lines(want);
    // Each physical line is looked up separately, so a continued record is checked piece by piece.
    // The added line feed makes sure that the line ends where expected. Order is not checked here;
    // the record comparison above does that.
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(startup.find(line + "\n"), std::string::npos) << line;

    // "#Agent" has no space after the sign, so these two lines are not among those that the "# "
    // search below collects.
    EXPECT_EQ(LinesStarting(startup, "#Agent"),
              (Lines{"#Agent startup configuration", "#Agent: 4.1.1.2"}));
    EXPECT_EQ(LinesStarting(startup, "# insert"),
              (Lines{"# insert internal timer adapter", "# insert internal route adapter",
                     "# insert internal userinterface adapter",
                     "# insert external AuditController adapter"}));
    EXPECT_EQ(LinesStarting(startup, "#external"), Lines{"#external adapters to be inserted:"});
    // Compares all the step comments in order, which also fixes the order of the blocks in the
    // file: adapters, then alias, listen and routes, then the user interface port and the log
    // subscription.
    Lines comments;  // box lines aside ("#  ...")
    for (const std::string& line : LinesStarting(startup, "# "))
        if (line.rfind("#  ", 0) != 0) comments.push_back(line);
    EXPECT_EQ(comments, (Lines{"# insert internal timer adapter", "# insert internal route adapter",
                               "# insert internal userinterface adapter",
                               "# insert external AuditController adapter",
                               "# alias to default, first hop: 4.1.1.1 ",
                               "# add listen to  LinkProtocol TCPIP ",
                               "# route to 4.1.1.1, LinkProtocol TCPIP ",
                               "# listen to tcpip port 7001", "# subscribe to local log"}));
    EXPECT_EQ(Text("blrec.asc"), "((string) \"Install Path\") = (((objval) ((string) \"./\")))\n");
}

// The numbering of external adapters depends on whether [internal adapters] exists, not only on
// its rows. Without the section they start at 1; with it they start at the number of internal rows
// plus 2, so an empty section gives 2 and three rows give 5.
TEST_F(Tobrel, SequenceNumbersOfTheAdapterRows) {
    struct Case {
        const char* internal;  // the [internal adapters] part
        int firstExternal;
    } cases[] = {
        {"", 1},
        {"[internal adapters]\n", 2},
        {"[internal adapters]\ntimer\nroute\nuserinterface\n", 5},
    };
    for (const Case& c : cases) {
        // The same adapter is named twice on purpose: each row must get its own sequence number,
        // since the number is part of the record key and a repeated key would be refused.
        ASSERT_EQ(Build(std::string("[install type]\nserver=1.1,h,7000\nclients=2.2,h2,7100\n") +
                        c.internal + "[external adapters]\nPlox=/bin/plox\nPlox=/bin/plox2\n"),
                  2)
            << gen_.messages;  // no [baselib]
        Lines dispatch = LinesStarting(Text("startup.asc"), "((objid) 1.2.3.1 ");
        // The next checks index from the end, and size() - 2 would wrap round to a huge number if
        // there were fewer than two lines.
        ASSERT_GE(dispatch.size(), 2u);
        std::string first = "((objid) 1.2.3.1 (int) " + std::to_string(c.firstExternal) + ")";
        std::string second = "((objid) 1.2.3.1 (int) " + std::to_string(c.firstExternal + 1) + ")";
        // External adapters follow the internal ones, so the last two dispatch lines are the two
        // Plox rows whatever the internal section adds.
        EXPECT_EQ(dispatch[dispatch.size() - 2].rfind(first, 0), 0u) << c.internal;
        EXPECT_EQ(dispatch.back().rfind(second, 0), 0u) << c.internal;
    }
}

// Each known external adapter has a fixed distance from the base port: with base 8000, Plox gets
// 8005 and Realtime Mapper 8007. The distance belongs to the adapter's module, not to its place in
// the ini file.
TEST_F(Tobrel, PortsOfTheAdapters) {
    struct Case {
        const char* adapter;
        int port;
    } cases[] = {
        {"ipcworm", 8006},   {"AuditVigilor", 8002}, {"AuditController", 8003},
        {"ovusrverd", 8004}, {"Plox", 8005},         {"Realtime Mapper", 8007},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Build(std::string("[install type]\nclient=1.1,h,8000\nservers=2.2,h2,7100\n"
                                    "[external adapters]\n") +
                        c.adapter + "=/bin/x\n[baselib]\n"),
                  0)
            << gen_.messages;
        std::string p = std::to_string(c.port);
        const std::string text = Text("startup.asc");
        // The port appears twice in an adapter's record, as the "P:" text and as the "A:" text
        // among its arguments, and both must carry the same number. With no further values in the
        // row, the "A:" text is the whole argument list, hence the closing parenthesis in the
        // second search.
        EXPECT_NE(text.find("(string) \"P:127.0.0.1:" + p + "\""), std::string::npos) << c.adapter;
        EXPECT_NE(text.find("((string) \"A:127.0.0.1:" + p + "\")"), std::string::npos)
            << c.adapter;
    }
    // The user interface is one above the base, while timer has no port of its own and gets the
    // base unchanged.
    EXPECT_EQ(GetLocalTcpNumber(GetModule("userinterface"), 100), 101);
    EXPECT_EQ(GetLocalTcpNumber(GetModule("timer"), 100), 100);
    ObjId* agent = ObjIdCreate("4.1.1.7");
    // The last component of the id counts: 7000 + 7 + 100 = 7107.
    EXPECT_EQ(GetGlobalTcpNumber(agent, 7000), 7107);
    ObjIdDelete(agent);

    // The user interface listens on base + 1 unless uiport= says otherwise; a
    // uiport= row with other than one value is ignored.
    struct Ui {
        const char* rows;
        const char* port;
    } uis[] = {{"", "8001"}, {"uiport=9100\n", "9100"}, {"uiport=9100,9200\n", "8001"}};
    // Comment and record are searched for as one string, so both must show the chosen port and
    // stand directly after each other.
    for (const Ui& u : uis) {
        ASSERT_EQ(Build(std::string("[install type]\nclient=1.1,h,8000\nservers=2.2,h2,7100\n") +
                        u.rows + "[baselib]\n"),
                  0);
        EXPECT_NE(Text("startup.asc")
                      .find(std::string("# listen to tcpip port ") + u.port +
                            "\n((objid) 1.2.3.13 (int) 1) = (((uint) 2001 (objval) ((int) 0 "
                            "(string) \"P:127.0.0.1:" +
                            u.port + "\")))\n"),
                  std::string::npos)
            << u.rows;
    }
}

// Peers are taken in the order of the rows and, within a row, of the triples. Here clients= stands
// before servers=, so 3.3 becomes the default although 5.5 is the server, and the routes take
// numbers 3, 4 and 5 after the alias and the listen record.
TEST_F(Tobrel, RoutesNameEveryPeerAndTheFirstIsTheDefault) {
    ASSERT_EQ(Build("[install type]\n"
                    "guiagent=9.9,me,6000\n"
                    "clients=3.3,hc,7300,4.4,hd,7400\n"
                    "servers=5.5,hs,7500\n"
                    "[baselib]\n"),
              0)
        << gen_.messages;
    Lines routes = Records(Text("startup.asc"));
    Lines want = Records(
        "((objid) 1.2.3.4 (int) 1) = (((uint) 1911 (objval) ((string) \"default\" (string) "
        "\"3.3\")))\n"
        "((objid) 1.2.3.4 (int) 2) = (((uint) 1920 (objval) ((int) 0 (string) \"listen\" "
        "(string) \"0\" (string) \"P:DEST_ANY:6000\" (objval) ())))\n"
        "((objid) 1.2.3.4 (int) 3) = (((uint) 1920 (objval) ((int) 1 (string) \"3.3\" (string) "
        "\"0\" (string) \"A:hc:7300\" (objval) ())))\n"
        "((objid) 1.2.3.4 (int) 4) = (((uint) 1920 (objval) ((int) 1 (string) \"4.4\" (string) "
        "\"0\" (string) \"A:hd:7400\" (objval) ())))\n"
        "((objid) 1.2.3.4 (int) 5) = (((uint) 1920 (objval) ((int) 1 (string) \"5.5\" (string) "
        "\"0\" (string) \"A:hs:7500\" (objval) ())))\n"
        "((objid) 1.2.3.4 (int) 6) = (((uint) 1500 (objval) ()))\n");
    // The two extra records are the user interface port and the log subscription, which come last.
    // The size is asserted first because the range below needs at least six entries.
    ASSERT_EQ(routes.size(), want.size() + 2);
    EXPECT_EQ(Lines(routes.begin(), routes.begin() + 6), want);
}

TEST_F(Tobrel, AccessTableBlocksPeersRowsAndValues) {
    ASSERT_EQ(Build("[install type]\n"
                    "server=1.1,h,7000\n"
                    "servers=2.2,h2,7000\n"
                    "clients=3.3,h3,7000\n"
                    "[local permissions]\n"
                    "timer\n"
                    "[server permissions]\n"
                    "timer=route,dispatch\n"
                    "route=timer\n"
                    "[client permissions]\n"
                    "userinterface=route\n"
                    "[baselib]\n"),
              0)
        << gen_.messages;
    const std::string text = Text("agtacrec.asc");
    // The headings are written even where nothing follows, as for guiagents here. A "#give"
    // comment names the requesting adapter first, while the record key begins with the target
    // adapter.
    EXPECT_EQ(LinesStarting(text, "#"),
              (Lines{
                  "#AgentAccessTable",
                  "#Agent: 1.1",
                  "#record = TargetAdapter ReqAgent ReqAdapter = (( ))",
                  std::string(72, '#'),
                  "#local permissions",
                  "#give timer of agent 1.1 access to timer",
                  "#server permissions(what servers can do on this agent)",
                  "#give route of agent 2.2 access to timer",
                  "#give dispatch of agent 2.2 access to timer",
                  "#give timer of agent 2.2 access to route",
                  "#give route of agent 0.0.0.0 access to timer",
                  "#give dispatch of agent 0.0.0.0 access to timer",
                  "#give timer of agent 0.0.0.0 access to route",
                  "#client permissions (what clients can do on this agent)",
                  "#give route of agent 3.3 access to userinterface",
                  "#give route of agent 0.0.0.1 access to userinterface",
                  "#guiagent permissions (what guiagents can do on this agent)",
              }));
    Lines records = Records(text);
    // One local record, three for each of the two server peers and one for each of the two client
    // peers: 1 + 6 + 2 = 9.
    ASSERT_EQ(records.size(), 9u);
    EXPECT_EQ(records[0], Records("((objid) 1.2.3.9 (objid) 1.1 (objid) 1.2.3.9) = (())")[0]);
    EXPECT_EQ(records[2], Records("((objid) 1.2.3.9 (objid) 2.2 (objid) 1.2.3.1) = (())")[0]);
    EXPECT_NE(text.find("((objid) 1.2.3.4 (objid) 0.0.0.0 (objid) 1.2.3.9) = (())\n"),
              std::string::npos);

    // A client adds no placeholder peers.
    ASSERT_EQ(Build("[install type]\nclient=1.1,h,7000\nservers=2.2,h2,7000\n"
                    "[server permissions]\ntimer\n[baselib]\n"),
              0);
    EXPECT_EQ(Records(Text("agtacrec.asc")),
              Records("((objid) 1.2.3.9 (objid) 2.2 (objid) 1.2.3.9) = (())"));
}

// The row's name decides the form. "Verdanth Agent" becomes an object id made from its first
// value, and the second is dropped; the other rows keep all values as strings. The space in " ./"
// is kept, and a row without values gives an empty list.
TEST_F(Tobrel, BaselibAgentsAreIdsAndTheRestStrings) {
    ASSERT_EQ(Build("[install type]\nclient=1.1,h,7000\nservers=2.2,h2,7000\n"
                    "[baselib]\n"
                    "Verdanth Agent=4.1.1.1,ignored\n"
                    "Report Database Server Data=srv,usr,pw,db\n"
                    "Install Path= ./\n"
                    "Random Seed\n"),
              0)
        << gen_.messages;
    EXPECT_EQ(Text("blrec.asc"),
              "((string) \"Verdanth Agent\") = (((objval) ((objid) 4.1.1.1)))\n"
              "((string) \"Report Database Server Data\") = (((objval) ((string) \"srv\"(string) "
              "\"usr\"(string) \"pw\"(string) \"db\")))\n"
              "((string) \"Install Path\") = (((objval) ((string) \" ./\")))\n"
              "((string) \"Random Seed\") = (((objval) ()))\n");
    // The file can hold passwords, such as the "pw" value above, so it must carry the mark that
    // makes it be created with mode 0600.
    EXPECT_TRUE(File("blrec.asc")->secret);
}

TEST_F(Tobrel, DictsDescribeEveryDatabase) {
    ASSERT_EQ(Build("[install type]\nclient=1.1,h,7000\nservers=2.2,h2,7000\n[baselib]\n"
                    "[database definitions]\n"
                    "ConfigDBase=database,relational\n"
                    "StartupTable=table\n"
                    "startup=record\n"
                    "adapter=objid,key\n"
                    "seq=int,key\n"
                    "command=uint\n"
                    "data=objval\n"
                    "PermissionDBase=database\n"
                    "Group=table\n"
                    "AgentAccess=record\n"
                    "a=uint,key\n"
                    "b=float\n"
                    "c=string,key\n"
                    "Other=record\n"
                    "t=time\n"
                    "o=octstr\n"
                    "s=string\n"
                    "Empty=table\n"),
              0)
        << gen_.messages;
    const std::string text = Text("dicts.asc");
    // Takes only the text before the second database and compares it byte for byte, including the
    // indents and the continuation backslashes. The count 2 in the "startup" record comes from its
    // leading key fields, adapter and seq.
    EXPECT_EQ(text.substr(0, text.find("# definition of database PermissionDBase")),
              "# definition of database ConfigDBase\n"
              "((objid) 4.1.1.1) = (((objval) (relational(string) \"ConfigDBase\" (uint) 0 "
              "(objval) (\\\n"
              " (objval) ((string) \"StartupTable\" (uint) 0 (objval) (\\\n"
              "   (objval) ((string) \"startup\" (uint) 2 (objval) (\\\n"
              "      (objval) (atom (string) \"adapter\" (objid) 0)\\\n"
              "      (objval) (atom (string) \"seq\" (int) 0)\\\n"
              "      (objval) (atom (string) \"command\" (uint) 0)\\\n"
              "      (objval) (atom (string) \"data\" (objval) ())\\\n"
              "))\\\n"
              "))\\\n"
              "))))\\\n");
    Lines records = Records(text);
    ASSERT_EQ(records.size(), 2u);
    // The key count stops at the first field without "key"; every type has
    // its empty value.
    EXPECT_EQ(records[1],
              Records("((objid) 4.1.1.2) = (((objval) ((string) \"PermissionDBase\" (uint) 0 "
                      "(objval) ((objval) ((string) \"Group\" (uint) 0 (objval) ((objval) "
                      "((string) \"AgentAccess\" (uint) 1 (objval) ("
                      "(objval) (atom (string) \"a\" (uint) 0)"
                      "(objval) (atom (string) \"b\" (float) 0.0)"
                      "(objval) (atom (string) \"c\" (string) \"\")))"
                      "(objval) ((string) \"Other\" (uint) 0 (objval) ("
                      "(objval) (atom (string) \"t\" (time) 0.0)"
                      "(objval) (atom (string) \"o\" (octstr) :)"
                      "(objval) (atom (string) \"s\" (string) \"\")))))"
                      "(objval) ((string) \"Empty\" (uint) 0 (objval) ())))))")[0]);
    // A table without records still needs its list opened and closed, and the closing parentheses
    // of the table, the database and the record must follow it.
    EXPECT_TRUE(text.ends_with("((string) \"Empty\" (uint) 0 (objval) (\\\n))\\\n))))\\\n"));

    // No section, no file; an empty one gives an empty file.
    ASSERT_EQ(Build("[install type]\nclient=1.1,h,7000\nservers=2.2,h2,7000\n[baselib]\n"), 0);
    EXPECT_EQ(File("dicts.asc"), nullptr);
    ASSERT_EQ(Build("[install type]\nclient=1.1,h,7000\nservers=2.2,h2,7000\n[baselib]\n"
                    "[database definitions]\n"),
              0);
    // Being empty differs from being absent: Text would give "<absent>" if the section had
    // produced no file.
    EXPECT_EQ(Text("dicts.asc"), "");
}

// Goes through parameters because a line feed cannot stand inside an ini line. The database part
// uses the same two texts as database, table, record and field names, so every level of the nested
// record is tried.
TEST_F(Tobrel, StringTextsAreEscapedAndReadBackExactly) {
    // Values with a quote, a backslash, a parenthesis, a line feed and a
    // "#", through parameters, in every string position.
    const char* nasty = "a\"b\\c)d\ne#f";
    const char* backslash = "end\\";
    ASSERT_EQ(Build("[install type]\n"
                    "client=1.1,%1,7000\n"
                    "servers=2.2,%1,7000\n"
                    "[external adapters]\n"
                    "Plox=%1,%1,%2\n"
                    "[baselib]\n"
                    "Install Path=%1,%2\n"
                    "[database definitions]\n"
                    "%1=database\n"
                    "%2=database\n"
                    "%1=table\n"
                    "%2=record\n"
                    "%1=string,key\n",
                    {"t.ini", nasty, backslash}),
              0)
        << gen_.messages;
    // The same records written by hand, with the texts escaped.
    const std::string n = "\"a\\\"b\\\\c)d\\\ne#f\"";
    // A string ending in a backslash is the case in which a missing escape would swallow the
    // closing quote and draw the following text into the string.
    const std::string b = "\"end\\\\\"";
    Lines startup = Records(Text("startup.asc"));
    // One external adapter, four route records, the user interface port and the log subscription.
    // Index 0 is therefore the adapter and index 3 the route to 2.2, whose host is the difficult
    // text.
    ASSERT_EQ(startup.size(), 7u);
    EXPECT_EQ(startup[0],
              Records("((objid) 1.2.3.1 (int) 1) = (((uint) 0 (objval) ((objid) 1.2.4.29 (objid) "
                      "1.2.3.18 (objval) ((int) 0 (string) \"P:127.0.0.1:7005\" (string) " +
                      n + " (objval) ((string) \"A:127.0.0.1:7005\" (string) " + n + " (string) " +
                      b + ")))))")[0]);
    EXPECT_EQ(startup[3],
              Records("((objid) 1.2.3.4 (int) 3) = (((uint) 1920 (objval) ((int) 1 (string) "
                      "\"2.2\" (string) \"0\" (string) \"A:a\\\"b\\\\c)d\\\ne#f:7000\" (objval) "
                      "())))")[0]);
    EXPECT_EQ(Records(Text("blrec.asc")),
              Records("((string) \"Install Path\") = (((objval) ((string) " + n + " (string) " + b +
                      ")))"));
    EXPECT_EQ(
        Records(Text("dicts.asc")),
        Records("((objid) 4.1.1.1) = (((objval) ((string) " + n +
                " (uint) 0 (objval) ())))\n"
                "((objid) 4.1.1.2) = (((objval) ((string) " +
                b + " (uint) 0 (objval) ((objval) ((string) " + n +
                " (uint) 0 (objval) ((objval) ((string) " + b +
                " (uint) 1 (objval) ((objval) (atom (string) " + n + " (string) \"\")))))))))"));
    // The comment naming a database keeps its name escaped, so a line feed
    // in it cannot end the comment, nor a last backslash join the next line.
    EXPECT_NE(Text("dicts.asc").find("# definition of database a\\\"b\\\\c)d\\\ne#f\n"),
              std::string::npos);
    // The expected text has a space between the doubled backslash and the line feed, so the line
    // does not end in a backslash and the record below it stays outside the comment.
    EXPECT_NE(Text("dicts.asc").find("# definition of database end\\\\ \n"), std::string::npos);
}

// Ids, ports and start texts are placed in records without quotes, so each must be checked instead
// of escaped. The messages repeat the refused text in its escaped form, which is why a line feed
// appears after a backslash in them.
TEST_F(Tobrel, RawTextsAreChecked) {
    const char* const base = "[install type]\nclient=1.1,h,7000\nservers=2.2,h2,7000\n";
    struct Case {
        std::string ini;
        // Holds the values for "%1" onward; the loop puts the ini name in front. The highest base
        // port accepted is 65528, because the largest adapter distance is 7 and 65528 + 7 = 65535,
        // the last valid port.
        std::vector<const char*> params;
        const char* message;
    } cases[] = {
        {"[install type]\nclient=1.1),h,7000\nservers=2.2,h2,7000\n",
         {},
         "error in [install type]: line 2: client= agent id \"1.1)\" is not dotted numbers\n"},
        {"[install type]\nclient=%1,h,7000\nservers=2.2,h2,7000\n",
         {"1.1\n((objid) 9) = (())"},
         "error in [install type]: line 2: client= agent id \"1.1\\\n((objid) 9) = (())\" is not "
         "dotted numbers\n"},
        {"[install type]\nclient=1.1,h,7000\nservers=2..2,h2,7000\n",
         {},
         "error in [install type]: line 3: servers= agent id \"2..2\" is not dotted numbers\n"},
        {"[install type]\nclient=1.1,h,7000\nservers=2.2,h2,70000\n",
         {},
         "error in [install type]: line 3: servers= port \"70000\" is not a number from 1 to "
         "65535\n"},
        {"[install type]\nclient=1.1,h,+7000\nservers=2.2,h2,7000\n",
         {},
         "error in [install type]: line 2: client= port \"+7000\" is not a number from 1 to "
         "65535\n"},
        {"[install type]\nclient=1.1,h,65529\nservers=2.2,h2,7000\n",
         {},
         "error in [install type]: line 2: client= base port \"65529\" is not a number from 1 "
         "to 65528\n"},
        {"[install type]\nclient=1.1,h,7000\nservers=2.2,h2,0\n",
         {},
         "error in [install type]: line 3: servers= port \"0\" is not a number from 1 to 65535\n"},
        {std::string(base) + "uiport= 7001\n",
         {},
         "error in [install type]: line 4: uiport= port \" 7001\" is not a number from 1 to "
         "65535\n"},
        {std::string(base) + "[internal adapters]\ntimer=(int) 1)((int) 2\n",
         {},
         "error in [internal adapters]: line 5: timer= start text \"(int) 1)((int) 2\" is not a "
         "list of items\n"},
        {std::string(base) + "[internal adapters]\ntimer=(int) 1) #\n",
         {},
         "error in [internal adapters]: line 5: timer= start text \"(int) 1) #\" is not a list "
         "of items\n"},
        {std::string(base) + "[internal adapters]\ntimer=%1\n",
         {"(int) 1)))\n((objid) 1.2.3.1 (int) 9) = (((int) 1"},
         "error in [internal adapters]: line 5: timer= start text \"(int) 1)))\\\n((objid) "
         "1.2.3.1 (int) 9) = (((int) 1\" is not a list of items\n"},
        {std::string(base) + "[baselib]\nLocal Agent=4.1.1.1)\n",
         {},
         "error in [baselib]: line 5: Local Agent= agent id \"4.1.1.1)\" is not dotted numbers\n"},
        {std::string(base) + "[baselib]\nCertificate Authority Agent\n",
         {},
         "error in [baselib]: line 5: Certificate Authority Agent= agent id \"\" is not dotted "
         "numbers\n"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> params = {"t.ini"};
        params.insert(params.end(), c.params.begin(), c.params.end());
        // The added [baselib] keeps a missing section from being a second fault beside the one
        // under test. The last two cases then name the section twice, and their expected messages
        // show that this alone is not reported.
        EXPECT_EQ(Build(c.ini + "[baselib]\n", params), 1) << c.ini;
        EXPECT_EQ(gen_.messages, c.message) << c.ini;
    }
    // A start text that reads as items is placed as it stands.
    ASSERT_EQ(Build(std::string(base) + "[internal adapters]\ntimer=(int) 1,(int) 2\n"), 2);
    // Only the first value of the row is used, so "(int) 2" after the comma does not appear.
    EXPECT_NE(Text("startup.asc").find("(objval) ((int) 1))))\n"), std::string::npos);
    ASSERT_EQ(Build(std::string(base) + "[internal adapters]\ntimer=(int) 4(objval) ()\n"), 2);
    // A start text may hold several items as long as no comma separates them, since a comma would
    // begin a new value.
    EXPECT_NE(Text("startup.asc").find("(objval) ((int) 4(objval) ()))))\n"), std::string::npos);
}

// A section with neither kind of row, or with a row that does not divide into triples, stops the
// build. Four values fail just as two do, since 4 is one triple and a rest of 1.
TEST_F(Tobrel, InstallTypeFaults) {
    struct Case {
        const char* ini;
        const char* message;
    } cases[] = {
        {"[baselib]\n", "[install type] section missing\n"},
        {"[install type]\nclient=1.1,h,7000\nroutes=x\n",
         "error in [install type]: no clients=,servers= or guiagents=\n"},
        {"[install type]\nservers=2.2,h2,7000\n",
         "error in [install type]: no client=,server= or guiagent=\n"},
        {"[install type]\nclient=1.1,h,7000\nservers=2.2,h2,7000,3.3\n",
         "error in [install type]: line 3: servers= has 4 values, not triples of id,host,port\n"},
        {"[install type]\nclient=1.1,h,7000\nguiagents=2.2,h2\n",
         "error in [install type]: line 3: guiagents= has 2 values, not triples of "
         "id,host,port\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Build(c.ini), 1) << c.ini;
        EXPECT_EQ(gen_.messages, c.message) << c.ini;
        // With no usable installation there is nothing to build from, so not even the fixed
        // permission tables are produced.
        EXPECT_TRUE(files_.empty());
    }
    // The last of several own rows counts.
    ASSERT_EQ(Build("[install type]\nserver=1.1,h,7000\nservers=2.2,h2,7000\n"
                    "guiagent=3.3,h3,6000\n[baselib]\n"),
              0);
    // The guiagent= row stands after server=, so kind, id and port all come from it; 2 is the kind
    // number of a guiagent.
    EXPECT_EQ(gen_.install.kind, 2);
    EXPECT_EQ(gen_.install.self.id, "3.3");
    EXPECT_EQ(gen_.install.self.port, 6000);
}

// Covers repeats inside one section and between two sections that fill the same file. The messages
// show the key in the writer's form, without spaces between items, so they differ in spacing from
// the record text.
TEST_F(Tobrel, RepeatedKeysAreRefused) {
    const char* const base = "[install type]\nclient=1.1,h,7000\nservers=2.2,h2,7000\n";
    struct Case {
        std::string ini;
        const char* message;
    } cases[] = {
        {std::string(base) + "[baselib]\nInstall Path=a\nInstall Path=b\n",
         "error in blrec.asc: the key ((string) \"Install Path\") occurs twice\n"},
        {std::string(base) + "[local permissions]\ntimer=route\ntimer=dispatch,route\n[baselib]\n",
         "error in agtacrec.asc: the key ((objid) 1.2.3.9(objid) 1.1(objid) 1.2.3.4) occurs "
         "twice\n"},
        // A peer that is the installed agent itself.
        {"[install type]\nclient=1.1,h,7000\nservers=1.1,h2,7000\n"
         "[local permissions]\ntimer\n[server permissions]\ntimer\n[baselib]\n",
         "error in agtacrec.asc: the key ((objid) 1.2.3.9(objid) 1.1(objid) 1.2.3.9) occurs "
         "twice\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Build(c.ini), 1) << c.ini;
        EXPECT_EQ(gen_.messages, c.message) << c.ini;
    }
}

TEST_F(Tobrel, EmptyValuesAndKeyLength) {
    EXPECT_STREQ(GetEmptyValueForType("octstr"), ":");
    EXPECT_STREQ(GetEmptyValueForType("string"), "\"\"");
    EXPECT_STREQ(GetEmptyValueForType("time"), "0.0");
    // Null is the sign for an unknown type, so a caller must test for it before using the result
    // as text.
    EXPECT_EQ(GetEmptyValueForType("bool"), nullptr);
}

}  // namespace
