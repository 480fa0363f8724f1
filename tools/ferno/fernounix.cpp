/*
 * Supplies accounts and groups, from the host's databases or from files, and turns them into the
 * builder's tree. getUserData first creates the platform group and the machine, then walks the
 * accounts, creating each user and adding it to its primary group, and last walks the groups to
 * add the listed members. The order matters, because members are looked up by name among the users
 * created before. extractName prepares the full names on the way.
 */
#include "tools/ferno/fernounix.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <unistd.h>

#include "foundation/runtime/qormem.h"
#include "tools/ferno/quots.h"

namespace qor::ferno {

void HostAccountSource::Accounts(const std::function<void(const passwd&)>& fn) {
    ::setpwent();
    while (passwd* pw = ::getpwent()) fn(*pw);
    ::endpwent();
}

void HostAccountSource::Groups(const std::function<void(const group&)>& fn) {
    ::setgrent();
    while (group* gr = ::getgrent()) fn(*gr);
    ::endgrent();
}

bool HostAccountSource::GroupName(gid_t gid, std::string* name) {
    group* gr = ::getgrgid(gid);
    // getgrgid returns null both for an unknown id and for a failed lookup; the caller sees false
    // in either case.
    if (gr == nullptr) return false;
    *name = gr->gr_name;
    return true;
}

std::string HostAccountSource::HostName() {
    // The buffer is zeroed and one byte larger than the size passed on, so the name is terminated
    // even if gethostname cuts it without adding a zero.
    char name[257] = {};
    if (::gethostname(name, 256) != 0) return "";
    return name;
}

FileAccountSource::FileAccountSource(std::string passwdPath, std::string groupPath,
                                     std::string hostName)
    : passwd_(std::move(passwdPath)), group_(std::move(groupPath)), host_(std::move(hostName)) {}

void FileAccountSource::Accounts(const std::function<void(const passwd&)>& fn) {
    FILE* f = std::fopen(passwd_.c_str(), "re");
    // A file that cannot be opened acts like an empty one: fn is not called and no error is
    // reported.
    if (f == nullptr) return;
    while (passwd* pw = ::fgetpwent(f)) fn(*pw);
    std::fclose(f);
}

void FileAccountSource::Groups(const std::function<void(const group&)>& fn) {
    FILE* f = std::fopen(group_.c_str(), "re");
    if (f == nullptr) return;
    while (group* gr = ::fgetgrent(f)) fn(*gr);
    std::fclose(f);
}

bool FileAccountSource::GroupName(gid_t gid, std::string* name) {
    if (!indexed_) {
        // The first entry of an id wins, as with getgrgid.
        Groups([this](const group& gr) { names_.emplace(gr.gr_gid, gr.gr_name); });
        // One pass over the group file serves all later lookups, so changes made to the file after
        // that are not seen by this object.
        indexed_ = true;
    }
    auto it = names_.find(gid);
    if (it == names_.end()) return false;
    *name = it->second;
    return true;
}

}  // namespace qor::ferno

char* extractName(const char* comment, const char* logonName) {
    std::string text = comment != nullptr ? comment : "";
    // With three ";" the commas are left alone: "A;B;C;D,E,F,G" gives "A", while "A;B,C,D,E" has
    // only one ";" and is cut at commas to "A;B".
    if (countCharacter(text.c_str(), ';') >= 3) {
        stripFields(text.data(), ';', 3);
        // Cutting happens inside the buffer and leaves the string's size as it was; without the
        // resize the loop below would also copy what lies behind the cut.
        text.resize(std::strlen(text.c_str()));
    } else if (countCharacter(text.c_str(), ',') >= 3) {
        stripFields(text.data(), ',', 3);
        text.resize(std::strlen(text.c_str()));
    } else {
        while (!text.empty() && text.back() == ',') text.pop_back();
    }
    std::string name;
    for (char c : text) {
        if (c == '&') {
            // Appending to a separate string means that a "&" within the logon name itself is not
            // expanded again.
            name += logonName;
        } else {
            name += c;
        }
    }
    return qor_strdup(name.c_str());
}

int getUserData(BuilderRoot* root, qor::ferno::AccountSource& source, FILE* out) {
    std::string host = source.HostName();
    for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    BuilderMachineGroup* platform =
        BuilderCreateGroupMachine(root, "Solaris platform", "Group for Solaris platforms");
    BuilderMachine* machine = BuilderCreateMachine(root, host.c_str(), "", host.c_str());
    if (platform == nullptr || machine == nullptr ||
        BuilderGroupAddMachine(platform, machine) != BUILDER_OK) {
        return 1;
    }
    int rc = 0;
    source.Accounts([&](const passwd& pw) {
        // The source offers no way to stop a walk, so after a failure the remaining accounts are
        // passed over here.
        if (rc != 0) return;
        std::string uid = std::to_string(pw.pw_uid);
        std::string logon = pw.pw_name != nullptr ? pw.pw_name : "";
        // Done before extractName, so that a name put in for "&" has its quotes changed as well.
        ChangeQuotes(logon.data());
        char* full = extractName(pw.pw_gecos, logon.c_str());
        if (full == nullptr) {
            rc = 1;
            return;
        }
        BuilderUser* user =
            BuilderCreateUser(machine, logon.c_str(), full, full, logon.c_str(), uid.c_str());
        QOR_FREE(full);
        if (user == nullptr) {
            rc = 1;
            return;
        }
        std::string groupName;
        // Not a failure: the user is already in the tree and only goes without a primary group.
        if (!source.GroupName(pw.pw_gid, &groupName)) {
            std::fprintf(out, "Cannot get group information for groupid=%d\n",
                         static_cast<int>(pw.pw_gid));
            return;
        }
        BuilderUserGroup* g =
            BuilderCreateGroupUser(machine, groupName.c_str(), std::to_string(pw.pw_gid).c_str());
        if (g == nullptr || BuilderGroupAddUser(g, user) != BUILDER_OK) rc = 1;
    });
    if (rc != 0) return rc;
    source.Groups([&](const group& gr) {
        if (rc != 0) return;
        BuilderUserGroup* g =
            BuilderCreateGroupUser(machine, gr.gr_name, std::to_string(gr.gr_gid).c_str());
        if (g == nullptr) {
            rc = 1;
            return;
        }
        for (char** member = gr.gr_mem; member != nullptr && *member != nullptr; ++member) {
            BuilderUser* user = BuilderGetUserByName(machine, *member);
            // An unknown member is reported and skipped, and the rest of the list is still added.
            if (user == nullptr) {
                std::fprintf(out, "Did not find user %s\n", *member);
            } else if (BuilderGroupAddUser(g, user) != BUILDER_OK) {
                rc = 1;
                return;
            }
        }
    });
    return rc;
}

void platformDependentInitiation() {}
void platformDependentTermination() {}
// Reports an empty table: no rows and a count of 0.
int getPlatformOptions(CmdLineOption** rows) {
    if (rows != nullptr) *rows = nullptr;
    return 0;
}
int makeOutputFile(const char* /*path*/) {
    return 0;
}
