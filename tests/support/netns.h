// Test helper: network namespaces of a test, removed again at its end, joined
// by veth pairs or by a bridge. Needs root and `ip`; Unavailable() says why
// not where they cannot be had.
//
//     if (const std::string why = qortest::Namespaces::Unavailable(); !why.empty())
//         GTEST_SKIP() << why;
//     qortest::Namespaces net;
//     const std::string a = net.Add("a"), b = net.Add("b");
//     net.Link(a, "10.231.7.1", b, "10.231.7.2", "q1");   // a veth pair
//
// A program runs in one with {"ip", "netns", "exec", ns, program, ...}.
#pragma once

#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/process.h"

namespace qortest {

class Namespaces {
  public:
    // Empty when namespaces work here, else why not.
    static std::string Unavailable() {
        if (geteuid() != 0) return "network namespaces need root";
        const std::string probe = "qorprobe" + std::to_string(getpid());
        if (RunQuiet({"ip", "netns", "add", probe}) != 0) return "ip netns add fails here";
        RunQuiet({"ip", "netns", "del", probe});
        return "";
    }
    Namespaces() = default;
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;
    ~Namespaces() {
        for (const std::string& ns : made_) RunQuiet({"ip", "netns", "del", ns});
    }
    // A new namespace with its loopback up; its name. ok_ turns false when a
    // step fails (Ok()).
    std::string Add(const std::string& name) {
        const std::string ns = "qor" + std::to_string(getpid()) + name;
        Run({"ip", "netns", "add", ns});
        made_.push_back(ns);
        Run({"ip", "-n", ns, "link", "set", "lo", "up"});
        return ns;
    }
    // A veth pair between two namespaces with an address on each end.
    void Link(const std::string& a, const std::string& addressA, const std::string& b,
              const std::string& addressB, const std::string& name) {
        const std::string endA = name + "a";
        const std::string endB = name + "b";
        Run({"ip", "link", "add", endA, "netns", a, "type", "veth", "peer", "name", endB, "netns",
             b});
        Run({"ip", "-n", a, "addr", "add", addressA + "/24", "dev", endA});
        Run({"ip", "-n", b, "addr", "add", addressB + "/24", "dev", endB});
        SetLink(a, endA, true);
        SetLink(b, endB, true);
    }
    // A bridge "br0" in namespace hub, which Join connects namespaces to.
    void Bridge(const std::string& hub) {
        Run({"ip", "-n", hub, "link", "add", "br0", "type", "bridge"});
        Run({"ip", "-n", hub, "link", "set", "br0", "up"});
    }
    // Connects ns to the bridge of hub by a veth pair named name; ns gets
    // address (a /24 shared by everyone on the bridge).
    void Join(const std::string& ns, const std::string& address, const std::string& hub,
              const std::string& name) {
        const std::string end = name + "a";
        const std::string port = name + "b";
        Run({"ip", "link", "add", end, "netns", ns, "type", "veth", "peer", "name", port, "netns",
             hub});
        Run({"ip", "-n", ns, "addr", "add", address + "/24", "dev", end});
        Run({"ip", "-n", hub, "link", "set", port, "master", "br0"});
        Run({"ip", "-n", hub, "link", "set", port, "up"});
        Run({"ip", "-n", ns, "link", "set", end, "up"});
    }
    void SetLink(const std::string& ns, const std::string& dev, bool up) {
        Run({"ip", "-n", ns, "link", "set", dev, up ? "up" : "down"});
    }
    // Whether every step so far worked; the first that failed otherwise.
    bool Ok() const { return failed_.empty(); }
    const std::string& Failed() const { return failed_; }

  private:
    void Run(const std::vector<std::string>& args) {
        if (RunQuiet(args) == 0 || !failed_.empty()) return;
        for (const std::string& a : args) failed_ += a + " ";
    }

    std::vector<std::string> made_;
    std::string failed_;
};

}  // namespace qortest
