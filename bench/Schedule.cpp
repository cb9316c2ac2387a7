// Changes placed inside ticks: how far from its place the host sees each, and
// what sending one from Work costs the audio thread.
#include "bench/Sections.h"

#include <cstdlib>

namespace bench {

namespace {

constexpr int kChanges = 1000;

// Controller 0 drives the Synth's Cutoff; the first OnTick places kChanges
// changes at random places in the next 64 ticks, change i with value i, and
// keeps each place in samples from that tick's start.
const char kPlacingScript[] =
    "import buzz, random\n"
    "buzz.SetPeerCtrlTarget(0, buzz.GetMachine('Synth'), buzz.P_GLOBAL, 1)\n"
    "rng = random.Random(28)\n"
    "places = []\n"
    "def place():\n"
    "    if places: return\n"
    "    samples_per_tick = buzz.GetMasterInfo()[3]\n"
    "    for value in range(1000):\n"
    "        tick, offset = rng.randrange(64), rng.randrange(samples_per_tick)\n"
    "        buzz.SchedulePeerCtrlChange(0, -1, value, tick, offset)\n"
    "        places.append(tick * samples_per_tick + offset)\n"
    "buzz.SetEventTarget('OnTick', place)\n";

// Each OnTick fills the schedule to its bound, spread over the tick.
const char kFillingScript[] =
    "import buzz\n"
    "buzz.SetPeerCtrlTarget(0, buzz.GetMachine('Synth'), buzz.P_GLOBAL, 1)\n"
    "full = True\n"
    "def fill():\n"
    "    if not full: return\n"
    "    samples_per_tick = buzz.GetMasterInfo()[3]\n"
    "    for i in range(buzz.MAX_SCHEDULED_CHANGES):\n"
    "        buzz.SchedulePeerCtrlChange(0, -1, i & 127, 0, i * samples_per_tick // buzz.MAX_SCHEDULED_CHANGES)\n"
    "buzz.SetEventTarget('OnTick', fill)\n";

// One tick as a host works it: the tick, then its samples in blocks of
// MAX_BUFFER_LENGTH; `afterBlock` gets each block's start. Returns the
// seconds its Work calls took.
template <class AfterBlock>
double WorkTick(hostsim::Song& song, Instance& instance, AfterBlock afterBlock) {
    song.master.PosInTick = 0;
    instance.Tick();
    const int samplesPerTick = song.master.SamplesPerTick;
    double working = 0;
    for (int at = 0; at < samplesPerTick; at += MAX_BUFFER_LENGTH) {
        song.master.PosInTick = at;
        const double start = Seconds();
        instance.Work(std::min(MAX_BUFFER_LENGTH, samplesPerTick - at));
        working += Seconds() - start;
        afterBlock(at);
    }
    song.master.PosInTick = 0;
    return working;
}

// The worst distance, in samples, between a change's place and the start of
// the block whose Work sent it to the stand-in host.
void MeasureOnset(hostsim::Song& song) {
    Instance instance(song, "Bench scheduled onset", kPlacingScript);
    hostsim::StandInHost& host = instance.host();
    std::vector<long> places;
    long worst = 0;
    int arrived = 0;
    const long samplesPerTick = song.master.SamplesPerTick;
    song.recording = true;  // the host's calls, for the blocks they came in
    for (int t = 0; t <= 64; ++t) {
        host.calls.clear();
        WorkTick(song, instance, [&](int at) {
            if (places.empty()) {
                PyObject* list = instance.Global("places");
                InterpreterEntry entry(instance.vexor().Interpreter());
                for (Py_ssize_t i = 0; i < PyList_Size(list); ++i)
                    places.push_back(PyLong_AsLong(PyList_GET_ITEM(list, i)));
                Py_DECREF(list);
                if (places.size() != static_cast<size_t>(kChanges)) Fail("the script placed too few changes");
            }
            for (const hostsim::CallRecord& call : host.calls) {
                if (call.slot != 86) continue;
                const long seen = t * samplesPerTick + at;
                worst = std::max(worst, std::labs(places.at(call.args[4]) - seen));
                ++arrived;
            }
            host.calls.clear();
        });
    }
    song.recording = false;
    instance.ForgetHostRecords();
    if (arrived != kChanges) Fail("scheduled changes were lost: " + std::to_string(arrived) + " arrived");
    Figure("scheduled_onset_error_samples", "%.0f", static_cast<double>(worst));
}

// A tick's blocks with a full schedule against the same blocks with none,
// per change sent, in a host that only stores the values.
void MeasureDelivery(hostsim::Song& song) {
    Instance instance(song, "Bench scheduled delivery", kFillingScript, true);
    auto tickSeconds = [&](bool full) {
        {
            InterpreterEntry entry(instance.vexor().Interpreter());
            PyRef flag(PyBool_FromLong(full));
            PyObject_SetAttrString(instance.vexor().ScriptModule(), "full", flag.get());
        }
        const double seconds = WorkTick(song, instance, [](int) {});
        if (full && instance.vexor().Schedule().Count() != 0) Fail("scheduled changes were left over");
        return seconds;
    };
    std::vector<double> perChange;
    for (int r = 0; r < kRepeats; ++r)
        perChange.push_back((tickSeconds(true) - tickSeconds(false)) / Tamsic::MAX_SCHEDULED_CHANGES);
    Figure("scheduled_deliver_ns", "%.0f", Median(perChange) * 1e9);
}

}  // namespace

void MeasureScheduledChanges(hostsim::Song& song) {
    Progress("scheduled changes");
    MeasureOnset(song);
    MeasureDelivery(song);
}

}  // namespace bench
