#pragma once

#include <deque>
#include <string_view>
#include <vector>

#include <QString>

class QPlainTextEdit;

namespace trovik::app {

// The text the log shows for bytes: UTF-8 decoded, each byte outside a valid sequence one replacement
// character, paragraph and frame marks (which would split the view's lines behind the log's back)
// turned into plain characters.
QString LogText(std::string_view bytes);

// The activity log over the view that shows it. Lines are counted as the view shows them: each row of
// a wrapped line counts. Every change is one edit of the view's document, and only text that remains
// after trimming is ever inserted, so that one huge entry costs no more than the rows it leaves.
class ActivityLog {
 public:
  static constexpr int kMaxLines = 1000;

  explicit ActivityLog(QPlainTextEdit& view);

  // Appends the lines of text (each ended by CR LF, CR or LF) at the end as they are: no trimming.
  void Append(std::string_view text);
  // Appends the lines of an entry, then removes the oldest rows while more than kMaxLines remain.
  void AddEntry(std::string_view entry);
  void Clear();

  // Rows the view shows for the log's lines; the empty position after the last line does not count.
  int LineCount();
  // The log's lines, each followed by CR LF.
  QString Text() const;

  // The rows the view gives a line of this text, and where each row starts.
  std::vector<int> RowStarts(const QString& line) const;
  // The characters a row holds where a long line is printable ASCII (or Latin-1 set alike) and the
  // view's font lets such rows be counted rather than laid out (every character at one advance, none
  // drawn past it, no glyph substitution or positioning); 0 where it does not.
  int PlainColumns() const;

 private:
  qreal RowWidth() const;
  void Insert(std::string_view text, bool trim);
  // Counts every line again when the view's width changed since they were counted.
  void Recount();

  QPlainTextEdit& view_;
  std::deque<int> rows_;  // rows of each line, in the document's block order
  long long total_rows_ = 0;
  int counted_width_ = -1;
};

}  // namespace trovik::app
