#include "app/activity_log.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <climits>

namespace trovik::app {
namespace {

// The lines of text: each ends at CR LF, CR or LF; a text that does not end in a line break ends in a
// line all the same.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

}  // namespace

QString LogText(std::string_view bytes) {
  QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  for (QChar& c : text) {
    if (c == QChar::ParagraphSeparator) {
      c = QChar::LineSeparator;
    } else if (c.unicode() == 0xFDD0 || c.unicode() == 0xFDD1) {
      c = QChar::ReplacementCharacter;
    }
  }
  return text;
}

ActivityLog::ActivityLog(QPlainTextEdit& view) : view_(view) {
  view_.document()->setUndoRedoEnabled(false);
}

std::vector<int> ActivityLog::RowStarts(const QString& line) const {
  // As the view's document layout lays out a block: its font, its text option, the viewport's width
  // (which the view gives its layout) less the margins.
  QTextDocument* document = view_.document();
  qreal width = view_.viewport()->width();
  if (width <= 0) width = qreal(INT_MAX);
  const QTextOption option = document->defaultTextOption();
  width -= 2 * document->documentMargin();
  QTextLayout text_layout(line, document->defaultFont());
  text_layout.setTextOption(option);
  text_layout.setCacheEnabled(false);
  std::vector<int> starts;
  text_layout.beginLayout();
  for (QTextLine row = text_layout.createLine(); row.isValid(); row = text_layout.createLine()) {
    row.setLeadingIncluded(true);
    row.setLineWidth(width);
    starts.push_back(row.textStart());
  }
  text_layout.endLayout();
  if (starts.empty()) starts.push_back(0);
  return starts;
}

void ActivityLog::Recount() {
  const int width = view_.viewport()->width();
  if (width == counted_width_) return;
  counted_width_ = width;
  total_rows_ = 0;
  QTextBlock block = view_.document()->firstBlock();
  for (int& rows : rows_) {
    rows = static_cast<int>(RowStarts(block.text()).size());
    total_rows_ += rows;
    block = block.next();
  }
}

int ActivityLog::LineCount() {
  Recount();
  return static_cast<int>(total_rows_);
}

void ActivityLog::Append(std::string_view text) { Insert(text, false); }

void ActivityLog::AddEntry(std::string_view entry) { Insert(entry, true); }

void ActivityLog::Insert(std::string_view text, bool trim) {
  Recount();
  const std::vector<std::string_view> lines = SplitLines(text);

  // Lay out the new lines from the last one back, only as far as they can remain.
  std::vector<QString> kept;
  std::vector<int> kept_rows;
  long long new_rows = 0;
  bool drop_old = false;
  for (std::size_t i = lines.size(); i-- > 0;) {
    QString line = LogText(lines[i]);
    const std::vector<int> starts = RowStarts(line);
    int rows = static_cast<int>(starts.size());
    if (trim && new_rows + rows > kMaxLines) {
      const int cut = static_cast<int>(new_rows + rows - kMaxLines);
      line = line.mid(starts[static_cast<std::size_t>(cut)]);
      rows -= cut;
    }
    kept.push_back(std::move(line));
    kept_rows.push_back(rows);
    new_rows += rows;
    if (trim && new_rows >= kMaxLines) {
      drop_old = true;
      break;
    }
  }

  QTextDocument* document = view_.document();
  QTextCursor cursor(document);
  cursor.beginEditBlock();
  if (drop_old) {
    cursor.select(QTextCursor::Document);
    cursor.removeSelectedText();
    rows_.clear();
    total_rows_ = 0;
  } else if (trim && total_rows_ + new_rows > kMaxLines) {
    // Whole lines from the top, then the first rows of the line that remains on top.
    long long excess = total_rows_ + new_rows - kMaxLines;
    int whole = 0;
    while (excess > 0 && rows_[static_cast<std::size_t>(whole)] <= excess) {
      excess -= rows_[static_cast<std::size_t>(whole)];
      total_rows_ -= rows_[static_cast<std::size_t>(whole)];
      ++whole;
    }
    QTextBlock top = document->findBlockByNumber(whole);
    int cut_at = 0;
    if (excess > 0) {
      const std::vector<int> starts = RowStarts(top.text());
      cut_at = starts[static_cast<std::size_t>(excess)];
    }
    cursor.setPosition(0);
    cursor.setPosition(top.position() + cut_at, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    rows_.erase(rows_.begin(), rows_.begin() + whole);
    if (excess > 0) {
      const int remaining = static_cast<int>(RowStarts(document->firstBlock().text()).size());
      total_rows_ += remaining - rows_.front();
      rows_.front() = remaining;
    }
  }
  QString inserted;
  for (std::size_t i = kept.size(); i-- > 0;) {
    inserted += kept[i];
    inserted += QChar(u'\n');
    rows_.push_back(kept_rows[i]);
    total_rows_ += kept_rows[i];
  }
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(inserted);
  cursor.endEditBlock();

  // The log's cursor follows the change, so the view shows the newest lines.
  view_.setTextCursor(cursor);
  view_.ensureCursorVisible();
}

void ActivityLog::Clear() {
  view_.clear();
  rows_.clear();
  total_rows_ = 0;
}

QString ActivityLog::Text() const {
  QString text;
  for (QTextBlock block = view_.document()->firstBlock(); block.isValid() && block.next().isValid();
       block = block.next()) {
    text += block.text();
    text += QStringLiteral("\r\n");
  }
  return text;
}

}  // namespace trovik::app
