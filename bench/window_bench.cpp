// The activity log under load: a 1 MiB response traced into a log that is already full, the
// 1000-row cap held, on the offscreen platform.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>

#include <memory>
#include <string>

#include "app/trovik_mainform.h"
#include "service/contract.h"
#include "soap/trace_text.h"

namespace {

using trovik::app::TTrovik_MainForm;

std::unique_ptr<TTrovik_MainForm> FullWindow() {
  auto form = std::make_unique<TTrovik_MainForm>();
  form->show();
  QCoreApplication::processEvents();
  for (int i = 0; i < 1000; ++i) form->AddLog("entry " + std::to_string(i));
  return form;
}

// The shapes of a response body.
enum Shape { kOneLine, kLines, kOneLineNotAscii };

// About 1 MiB of response body: lines of 64 bytes, or one line without a break, of printable ASCII or
// with a letter outside it in every item.
std::string Response(Shape shape) {
  std::string body;
  for (int i = 0; body.size() < (1u << 20); ++i) {
    std::string line = "<item n=\"" + std::to_string(i) + "\">SMS job accepted for delivery</item>";
    if (shape == kOneLineNotAscii)
      line = "<item n=\"" + std::to_string(i) + "\">Zustellung f\xC3\xBCr SMS</item>";
    line.resize(62, ' ');
    body += line;
    if (shape == kLines) body += "\r\n";
  }
  return body;
}

// What the response hook does with the answer, and the repaint that follows.
void TraceResponse(TTrovik_MainForm& form, const std::string& body) {
  form.Log().Append(std::string(trovik::soap::kTraceOpen) + "\r\n");
  form.AddLog(trovik::soap::ResponseTraceText(body));
  form.Log().Append(std::string(trovik::soap::kTraceClose) + "\r\n");
  form.Log_Memo->viewport()->repaint();
}

void BM_TraceOneMiBIntoFullLog(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const std::string body = Response(shape);
  auto form = FullWindow();
  for (auto _ : state) TraceResponse(*form, body);
  if (form->Log().LineCount() > 1001) state.SkipWithError("the log holds more than 1000 lines");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.SetLabel(shape == kLines     ? "16384 lines of 64 bytes"
                 : shape == kOneLine ? "one line of 1 MiB"
                                     : "one line of 1 MiB, not all ASCII");
}
BENCHMARK(BM_TraceOneMiBIntoFullLog)
    ->Arg(kLines)
    ->Arg(kOneLine)
    ->Arg(kOneLineNotAscii)
    ->Unit(benchmark::kMillisecond);

void BM_OneLineEntryIntoFullLog(benchmark::State& state) {
  auto form = FullWindow();
  for (auto _ : state) form->AddLog("12.50");
  state.SetLabel("trim one row, append one");
}
BENCHMARK(BM_OneLineEntryIntoFullLog)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("HOME", "");
  qputenv("XDG_CONFIG_HOME", "");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
