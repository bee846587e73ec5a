#include "server/bridge/child_process.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>

#include "core/globals.hpp"
#include "platform/process.hpp"
#include "server/bridge/read_output_thread.hpp"
#include "server/http/shared_routines.hpp"

namespace vexa {

namespace {
// The runner whose threads (its own and its two readers) this thread is.
thread_local const TChildProcess* tRunnerOfThisThread = nullptr;

// A text the queue holds until the pipe has taken it; `bounded` when it
// counts against the bound on what may pile up.
TSendItem InputItem(std::string text, bool bounded) {
  auto held = std::make_shared<const TSendText>(std::move(text));
  TSendItem item;
  item.body = held->Text();
  item.text = std::move(held);
  item.bounded = bounded;
  return item;
}

// A client's text on its way to standard input with its charge on the
// budget for clients. The queue holds the text through an aliasing
// reference to this block, so the charge goes back the moment the queue
// lets the text go: written whole to the pipe, or dropped. The text is
// freed before its charge is given back.
struct TChargedText {
  explicit TChargedText(TMemoryBudget* budget) : charge(budget) {}
  TMemoryCharge charge;
  std::optional<TSendText> text;
};

TSendItem ChargedItem(const std::shared_ptr<TChargedText>& held) {
  std::shared_ptr<const TSendText> text(held, &*held->text);
  TSendItem item;
  item.body = text->Text();
  item.text = std::move(text);
  item.bounded = false;  // it waited for its room
  return item;
}
}  // namespace

// The child's standard input as the sink of its queue. Text is UTF-8
// throughout: nothing to convert.
class TChildProcess::TStdinSink final : public TSendSink {
 public:
  explicit TStdinSink(std::shared_ptr<platform::Process> proc) : proc_(std::move(proc)) {}
  size_t WriteNow(std::span<const std::string_view> pieces) override {
    for (const std::string_view& piece : pieces) {
      if (piece.empty()) continue;
      const long n = proc_->WriteStdinSome(piece.data(), piece.size());
      if (n < 0) throw std::system_error(std::make_error_code(std::errc::broken_pipe), "standard input closed");
      return static_cast<size_t>(n);
    }
    return 0;
  }
  // False once the child has ended: nobody reads the rest.
  bool WaitRoom(std::chrono::milliseconds timeout) override { return proc_->WaitStdinRoom(timeout); }

 private:
  std::shared_ptr<platform::Process> proc_;
};

std::shared_ptr<TChildProcess> TChildProcess::Create(std::string exe, TextList params, TextList env) {
  return std::shared_ptr<TChildProcess>(new TChildProcess(std::move(exe), std::move(params), std::move(env)));
}

TChildProcess::TChildProcess(std::string exe, TextList params, TextList env)
    : Exe(std::move(exe)), Params(std::move(params)), Env(std::move(env)) {}

TChildProcess::~TChildProcess() {
  Stop();
  if (thread_.joinable()) {
    // The last reference goes either on the runner thread itself, as its very
    // last act, or elsewhere after the runner has let go of the object.
    if (std::this_thread::get_id() == thread_.get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

void TChildProcess::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  // The thread keeps its own object alive until the run is over.
  thread_ = std::thread([self = shared_from_this()]() mutable {
    self->Execute();
    self.reset();
  });
  started_ = true;
  running_ = true;  // from here on the run is under way; Write waits for the child
}

bool TChildProcess::IsRunnerThread() const { return tRunnerOfThisThread == this; }

bool TChildProcess::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

void TChildProcess::WaitFor() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) return;
  finishedCv_.wait(lock, [this] { return finished_; });
}

bool TChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !started_ || finishedCv_.wait_for(lock, timeout, [this] { return finished_; });
}

bool TChildProcess::WaitForEnd(std::chrono::milliseconds timeout) {
  auto p = CurrentProcess();
  return !p || p->WaitFor(timeout);
}

pid_t TChildProcess::Pid() const {
  auto p = CurrentProcess();
  return p ? p->Pid() : -1;
}

std::shared_ptr<platform::Process> TChildProcess::CurrentProcess() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return process_;
}

void TChildProcess::Execute() {
  tRunnerOfThisThread = this;
  try {
    Run();
  } catch (const std::exception& e) {
    vexa::WriteLine("CP Exit Error: " + ConsoleQuote(e.what()));
  } catch (...) {
    vexa::WriteLine("CP Exit Error: unknown error");
  }
  Slot.Release();  // also when the start failed
  std::lock_guard<std::mutex> lock(mutex_);
  spawned_ = true;  // also when Run returned early
  finished_ = true;
  finishedCv_.notify_all();
}

void TChildProcess::Run() {
  // Start() runs this once and has set running_; a Stop() since then shows
  // as running_ false and ends the child as soon as it exists.
  std::shared_ptr<platform::Process> proc;
  try {
    platform::SpawnOptions options;
    options.program = Exe;
    if (Params) options.args = *Params;
    options.env = platform::CurrentEnvironment();
    if (Env) options.env.insert(options.env.end(), Env->begin(), Env->end());
    try {
      proc = platform::Process::Spawn(options);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      spawned_ = true;
      finishedCv_.notify_all();
      throw;
    }
    // What the pipe does not take at once waits in the input queue; a relay
    // that would pass the bound stops the child (Write), a client's text
    // waits for room (WriteWaiting). A closed pipe is no error.
    TSendLimits inputLimits;
    inputLimits.maxWaiting = kMaxQueuedInput;
    inputLimits.oneMayPass = false;
    auto sink = std::make_unique<TStdinSink>(proc);
    auto input = std::make_unique<TSendQueue>(*sink, inputLimits, [this](const TSendQueue::TFailure& failure) {
      if (failure.kind == TSendQueue::TFailureKind::NoWriter) StopForInput("no input writer: " + failure.what);
    });
    bool stoppedMeanwhile;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      process_ = proc;
      inSink_ = std::move(sink);
      input_ = std::move(input);
      spawned_ = true;
      stoppedMeanwhile = !running_;
      finishedCv_.notify_all();
    }
    if (stoppedMeanwhile) proc->Kill();

    {
      // The input writer (started by the first write that has to queue) is
      // joined on every way out of this block, after the input queue was
      // closed: before OnExit, so a finished run has no thread left.
      struct WriterJoin {
        TChildProcess* self;
        ~WriterJoin() { self->CloseInputAndJoin(); }
      } writerJoin{this};

      auto mark = [this](const LineEvent& onLine) {
        return [this, onLine](std::string& line) {
          tRunnerOfThisThread = this;
          if (onLine) onLine(line);
        };
      };
      {
        TReadOutputThread reader(proc, mark(OnOutput), mark(OnError));
        reader.Start();
        reader.WaitFor();
      }
      // Both streams are finished: reap the child (it has ended or is about to).
      proc->Wait();
      Slot.Release();
    }
    running_ = false;
    if (OnExit) OnExit("", "");
  } catch (const std::exception& e) {
    vexa::WriteLine("Error Process:- " + ConsoleQuote(e.what()) + " cmd:- " + ConsoleQuote(Exe));
  }
  CloseInputAndJoin();  // also when the start failed
  std::lock_guard<std::mutex> lock(mutex_);
  process_.reset();
  running_ = false;
}

void TChildProcess::Write(std::string text) {
  TSendQueue* input = InputForWrite();
  if (!input || text.empty()) return;
  // A relay or an event cannot wait: it is queued at once, and a child that
  // lets more than the bound of them pile up is stopped. Texts that came
  // through WriteWaiting, which waited for room, do not count against it.
  if (input->Put(InputItem(std::move(text), true)) == TSendQueue::TPut::OverBound)
    StopForInput("more than " + std::to_string(kMaxQueuedInput >> 20) + " MiB wait for its standard input");
}

bool TChildProcess::WriteWaiting(std::string text, const std::function<bool()>& gone, TMemoryBudget* budget) {
  const size_t size = text.size();
  return WriteWaiting(size, [&text] { return std::move(text); }, gone, budget);
}

bool TChildProcess::WriteWaiting(size_t size, const std::function<std::string()>& make,
                                 const std::function<bool()>& gone, TMemoryBudget* budget,
                                 TMemoryCharge* handedOver) {
  TSendQueue* input = InputForWrite();
  if (!input) return false;
  if (size == 0) return true;
  // Room: the text fits under the bound, or nothing waits before it (a text
  // larger than the bound is taken into an empty queue). A child that takes
  // no byte of its input for InputStallLimit is stopped, so that no caller
  // waits on it without bound (a client whose leave hides behind the bytes
  // it sent is not seen by `gone`); one that reads a long line slowly is
  // making progress.
  TSendQueue::TRoom room = input->WaitForRoom(size, gone, InputStallLimit);
  // Then its share of the memory held for clients, before the text is made.
  auto held = std::make_shared<TChargedText>(budget);
  if (handedOver) held->charge.TakeOver(*handedOver);
  if (room == TSendQueue::TRoom::Room && budget)
    room = WaitForBudget(*input, *budget, held->charge, size + TSendQueue::kItemCost, gone);
  switch (room) {
    case TSendQueue::TRoom::Room:
      break;
    case TSendQueue::TRoom::Stalled:
      return StopForInput("its standard input took nothing for " + std::to_string(InputStallLimit.count()) + " ms");
    default:
      return false;
  }
  held->text.emplace(make());
  // What was handed over may have covered more than the text now made (a
  // message's read buffer, its compressed form): the text is charged alone.
  held->charge.ShrinkTo(size + TSendQueue::kItemCost);
  const TSendQueue::TPut put = input->Put(ChargedItem(held));
  held.reset();  // the queue's reference alone keeps the text and its charge now
  return put == TSendQueue::TPut::Sent || put == TSendQueue::TPut::Waiting;
}

TSendQueue::TRoom TChildProcess::WaitForBudget(TSendQueue& input, TMemoryBudget& budget, TMemoryCharge& charge,
                                               size_t bytes, const std::function<bool()>& gone) {
  if (charge.GrowTo(bytes)) return TSendQueue::TRoom::Room;
  const TBudgetWait wait(budget, charge);
  uint64_t lastTaken = input.Taken();
  auto lastProgress = std::chrono::steady_clock::now();
  while (!charge.GrowTo(bytes)) {
    // Nothing of this child's own waits, and the text would fit beside all
    // that is held by others than waiters: only waiters' shares, which come
    // back only when their waits end, stand in the way. It goes, charged
    // past the limit (see WriteWaiting).
    const bool ownEmpty = input.Waiting() == 0;
    const size_t heldByOthers = budget.Held() - std::min(budget.Held(), budget.HeldByWaiters());
    if (ownEmpty && bytes <= budget.Limit() - std::min(budget.Limit(), heldByOthers)) {
      charge.ForceTo(bytes);
      break;
    }
    if (bytes > budget.Limit() && ownEmpty) {
      // More than the whole budget: it could never be charged; it goes
      // uncharged, alone, as a text larger than the queue's bound does.
      break;
    }
    if (input.Closed() || !running_) return TSendQueue::TRoom::Closed;
    if (gone && gone()) return TSendQueue::TRoom::Gone;
    // Only this child's own bytes that it does not take make it stalled:
    // the budget may be full of other holders' bytes.
    const auto now = std::chrono::steady_clock::now();
    const uint64_t taken = input.Taken();
    if (ownEmpty || taken != lastTaken) {
      lastTaken = taken;
      lastProgress = now;
    } else if (now - lastProgress >= InputStallLimit) {
      return TSendQueue::TRoom::Stalled;
    }
    // The budget tells nobody when it frees: look again after a step, or
    // at once when the run is stopped.
    std::unique_lock<std::mutex> lock(mutex_);
    finishedCv_.wait_for(lock, input.Limits().step, [this] { return !running_; });
  }
  return TSendQueue::TRoom::Room;
}

TSendQueue* TChildProcess::InputForWrite() {
  // A write right after Start() waits for the child to be there rather
  // than being lost; before Start() and after the end it does nothing.
  std::unique_lock<std::mutex> lock(mutex_);
  finishedCv_.wait(lock, [this] { return !started_ || spawned_; });
  if (!running_ || !process_) return nullptr;
  return input_.get();
}

bool TChildProcess::StopForInput(const std::string& why) {
  if (TSendQueue* input = input_.get()) input->Stop();
  vexa::WriteLine("Error Process:- " + why + ", process stopped cmd:- " + ConsoleQuote(Exe));
  Stop();
  return false;
}

void TChildProcess::CloseInputAndJoin() {
  TSendQueue* input;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    input = input_.get();
  }
  // Closed: nothing more is taken and the writer, if any, is joined.
  if (input) input->Finish(std::chrono::steady_clock::now());
}

void TChildProcess::WriteLine(const std::string& text) { Write(text + "\r\n"); }

void TChildProcess::Stop() {
  std::shared_ptr<platform::Process> proc;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    running_ = false;
    proc = process_;
  }
  finishedCv_.notify_all();  // a caller waiting for the budget sees the stop
  if (proc && proc->Running()) {
    proc->Kill();
    proc->WaitFor(std::chrono::milliseconds(1000));
  }
}

void TChildProcess::DefaultOnLine(const std::string& line) { vexa::WriteLine(ConsoleQuote(line)); }

void TChildProcess::DefaultOnExit(const std::string& stdoutRest, const std::string& stderrRest) {
  vexa::WriteLine("CP ClsRx Data:- " + ConsoleQuote(stdoutRest));
  vexa::WriteLine("CP ClsRx Error:- " + ConsoleQuote(stderrRest));
}

}  // namespace vexa
