// Round-trip times of the other agents, the time to live of new requests,
// and the absence detectors that reset a peer found silent.
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/delivery/internal.h"
#include "foundation/runtime/qortimer.h"
#include "foundation/runtime/qortrace.h"

namespace qor::gd {

namespace {

void detectorFired(QorTimer*, uint32_t, void* data) {
    // data points at the key inside povAgentDetectQueue, so the name is copied before the erase
    // destroys that key.
    State& s = gdState();
    const std::string agent = *static_cast<const std::string*>(data);
    s.povAgentDetectQueue.erase(agent);  // the one-shot timer goes with the list
    DeliverAgentDown(agent);
    s.rtt[agent].reset = true;
    QORTrace("GD: Reset RTT calculation for agent: %s", agent.c_str());
}

}  // namespace

void RTTCalcRTT(Packet* p, uint32_t echoed) {
    State& s = gdState();
    const auto data = s.rtt.find(p->peer);
    if (data == s.rtt.end()) {
        QORTrace("GD: Agent data missing. calculate RTT failed.");
        return;
    }
    const uint32_t c = p->retrans;
    // An echo above the current count, or one too far behind it for a send time to be kept, gives
    // no sample.
    if (echoed > c || c - echoed > static_cast<uint32_t>(kGDSendTimes - 1)) {
        QORTrace("GD: Calculate RTT failed");
        return;
    }
    // Up to kGDSendTimes the count is the slot itself; from there on the newest attempt sits in
    // slot 15 and older ones below it, so an echo two behind c reads slot 13. The unsigned
    // difference wraps and adding 15 brings it back.
    const uint32_t index = c < static_cast<uint32_t>(kGDSendTimes) ? echoed : echoed - c + 15;
    const int32_t rtt = static_cast<int32_t>(gdNow().seconds) - p->sendTimes[index];
    GDRttSample(&data->second, rtt);
    QORTrace("GD: RTT Calculate for %s RTT=%d, srtt=%d, rttvar=%d", p->peer.c_str(),
             data->second.last, data->second.srtt, data->second.rttvar);
}

TimeVal RTTGetDefaultTTL(const std::string& agent) {
    State& s = gdState();
    // Creates the agent's record on first use; RTTCalcRTT only looks records up and drops the
    // sample when there is none.
    const auto [at, made] = s.rtt.try_emplace(agent);
    if (made) watchSize("GlobalRTT", __LINE__, s.rtt.size());
    const TimeVal ttl = GDRttTtl(at->second, s.globalRetrans);
    QORTrace("GD: TTL for agent %s is %u.%u", agent.c_str(), ttl.seconds, ttl.microseconds);
    return ttl;
}

uint32_t RTTGetAgentDetectTimout(const std::string& agent) {
    State& s = gdState();
    const auto at = s.rtt.find(agent);
    const uint32_t ms = at != s.rtt.end() ? GDRttAbsence(at->second, s.globalAbsent)
                                          : GDRttAbsence(GDRtt{}, s.globalAbsent);
    QORTrace("GD: AgentDetect timeout for agent %s is %u msec", agent.c_str(), ms);
    return ms;
}

void startDetector(const std::string& agent) {
    State& s = gdState();
    // A running detector keeps its first deadline; asking again does not extend it.
    if (s.povAgentDetectQueue.count(agent) != 0) return;
    const uint32_t ms = RTTGetAgentDetectTimout(agent);
    // The entry is made before the timer because the timer is given the address of the entry's
    // key, which must stay put until the timer has fired or been removed.
    const auto at = s.povAgentDetectQueue.emplace(agent, nullptr).first;
    at->second = TimerRegister(detectorFired, const_cast<std::string*>(&at->first),
                               std::max<uint32_t>(ms, 1), 1, 0);
}

void stopDetector(const std::string& agent) {
    State& s = gdState();
    const auto at = s.povAgentDetectQueue.find(agent);
    if (at == s.povAgentDetectQueue.end()) return;
    (void)TimerRemove(at->second);
    // Erased only after the timer is removed, since the timer's data is this entry's key.
    s.povAgentDetectQueue.erase(at);
}

}  // namespace qor::gd

using namespace qor::gd;

namespace qor {

// Works in whole seconds with truncating division. A first sample of 4 after a reset gives srtt 5
// and rttvar 2; a following 13 has d = 8 and gives srtt 6 and rttvar 3. Differences below 8 leave
// srtt as it is.
void GDRttSample(GDRtt* rtt, int32_t sample) {
    rtt->last = sample;
    if (rtt->reset) {
        rtt->srtt = sample + 1;
        rtt->rttvar = rtt->srtt / 2;
        rtt->reset = false;
        return;
    }
    const int32_t d = sample - rtt->srtt;
    rtt->srtt += d / 8;
    rtt->rttvar += (std::abs(d) - rtt->rttvar) / 4;
}

TimeVal GDRttTtl(const GDRtt& rtt, const TimeVal& global) {
    if (rtt.reset) return global;
    // With srtt 5 and rttvar 2 this is 13 seconds, used only when it exceeds the global value.
    const int64_t seconds = int64_t{rtt.srtt} + 4 * int64_t{rtt.rttvar};
    const TimeVal own{static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, UINT32_MAX)), 0};
    return TimeValCmp(&own, &global) > 0 ? own : global;
}

uint32_t GDRttAbsence(const GDRtt& rtt, const TimeVal& global) {
    const int64_t floor = GDMilliseconds(global);
    if (rtt.reset) return static_cast<uint32_t>(floor);
    // Eight times the seconds of GDRttTtl, in milliseconds: srtt 5 and rttvar 2 give 104000. The
    // global value is the lower bound.
    const int64_t ms = 32000 * int64_t{rtt.rttvar} + 8000 * int64_t{rtt.srtt};
    return static_cast<uint32_t>(std::clamp<int64_t>(std::max(ms, floor), 0, INT32_MAX));
}

int32_t GDMilliseconds(const TimeVal& t) {
    // Summed in 64 bits and capped at INT32_MAX; a part below one millisecond is cut off.
    const int64_t ms = int64_t{t.seconds} * 1000 + t.microseconds / 1000;
    return static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX));
}

int32_t GDDoubleTimeout(int32_t ms) {
    return static_cast<int32_t>(std::min<int64_t>(int64_t{ms} * 2, INT32_MAX));
}

TimeVal GDCorrectCreateTime(const TimeVal& create, const TimeVal& sent, const TimeVal& now) {
    auto micro = [](const TimeVal& t) {
        return int64_t{t.seconds} * 1000000 + int64_t{t.microseconds};
    };
    // Keeps the age the message had when sent, but on our clock: created at 100 s, sent at 103 s
    // and received at 203 s, it becomes 200 s. Clock offset and transit time both drop out.
    const int64_t moved = micro(create) + (micro(now) - micro(sent));
    if (moved <= 0) return TimeVal{0, 0};
    return TimeVal{static_cast<uint32_t>(moved / 1000000), static_cast<uint32_t>(moved % 1000000)};
}

bool GDAgentRtt(const char* agent, GDRtt* rtt) {
    const auto at = gdState().rtt.find(agent);
    if (at == gdState().rtt.end()) return false;
    *rtt = at->second;
    return true;
}

bool GDDetectorRunning(const char* agent) {
    return gdState().povAgentDetectQueue.count(agent) != 0;
}

}  // namespace qor
