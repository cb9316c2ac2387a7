// Messages between machines: what a value costs from one script's post to
// the other's handler.
#include "bench/Sections.h"

#include "script/ScriptMachine.h"

namespace bench {

namespace {

constexpr int kBatch = 1000;

const char kSender[] =
    "import buzz\n"
    "def post(n):\n"
    "    for i in range(n):\n"
    "        buzz.PostMessage('Bench receiver', (i, 'beat'))\n";
const char kReceiver[] =
    "import buzz\n"
    "def f(sender, value): pass\n"
    "buzz.SetEventTarget('OnMessage', f)\n";

}  // namespace

// A batch posted in one call of the sender's script, then delivered by the
// receiver's tick: the post, the marshal both ways, the queue and the
// handler's call, per message.
void MeasureMessages(hostsim::Song& song) {
    Progress("messages");
    Instance sender(song, "Bench sender", kSender);
    Instance receiver(song, "Bench receiver", kReceiver);
    PyObject* post = sender.Global("post");
    if (!post) Fail("the sender has no post()");
    std::vector<double> perMessage;
    for (int r = 0; r < kRepeats; ++r) {
        const double start = Seconds();
        {
            Tamsic::MachineLockHeld lock(sender.vexor().Lock());
            Tamsic::CurrentInstance current(&sender.vexor());
            InterpreterEntry entry(lock, sender.vexor().Interpreter());
            PyRef done(PyObject_CallFunction(post, "i", kBatch));
            if (!done) Fail("the posts failed");
        }
        receiver.Tick();
        perMessage.push_back((Seconds() - start) / kBatch);
        if (receiver.vexor().Messages().Waiting() != 0) Fail("messages were left after the tick");
    }
    {
        Tamsic::MachineLockHeld lock(sender.vexor().Lock());
        InterpreterEntry entry(lock, sender.vexor().Interpreter());
        Py_DECREF(post);
    }
    Figure("message_ns", "%.0f", Median(perMessage) * 1e9);
}

}  // namespace bench
