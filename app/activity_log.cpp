#include "app/activity_log.h"

#include <QFontMetricsF>
#include <QPlainTextEdit>
#include <QRawFont>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <bitset>
#include <climits>
#include <cmath>
#include <optional>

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

// The characters whose rows can be counted without laying them out: printable ASCII, all of it or
// none, and those of the printable rest of Latin-1 that the font sets as it sets ASCII (the no-break
// space and the soft hyphen, which the layout treats apart, never).
using Countable = std::bitset<256>;
constexpr char16_t kFirstPlain = 0x20;
constexpr char16_t kLastPlain = 0x7E;
constexpr char16_t kFirstLatin1 = 0xA1;
constexpr char16_t kLatin1SoftHyphen = 0xAD;
constexpr char16_t kLastLatin1 = 0xFF;

// Lines shorter than this are laid out: checking the font costs more than it saves.
constexpr qsizetype kCountFrom = 8192;
// Rows are counted in lines where at most one character in this many does not count.
constexpr qsizetype kFewOthers = 128;

// Rows of a stretch of plain characters, counted from the line's break opportunities alone. This holds
// while the font sets every such character at one advance, draws none of them past it, and has no
// tables that substitute or position glyphs: then a row holds `columns` characters, the text layout
// ends a row before the first word that would reach past them (the spaces after a word hang past the
// edge), and a row's first word longer than that is cut after the last character that fits.
class PlainRows {
 public:
  PlainRows(const QString& line, int columns, const Countable& countable)
      : line_(line), columns_(columns), countable_(countable), breaks_(line.size() + 1) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, line);
    for (qsizetype at = finder.toNextBoundary(); at >= 0; at = finder.toNextBoundary()) breaks_[at] = true;
    while (plain_ < line.size() && Plain(line[plain_])) {
      letter_ = letter_ || line[plain_].isLetter();
      ++plain_;
    }
  }

  // Where the next row starts after the row from `from`, the line's length after its last row; -1
  // when that row does not consist of plain characters alone, or a run of spaces wider than a row
  // makes its end depend on how the layout splits the line into items.
  int Next(int from) const {
    const int size = static_cast<int>(line_.size());
    bool word = false;  // a word stands in the row
    for (int at = from; at < size;) {
      if (!Plain(line_[at])) return -1;
      if (line_[at] == QLatin1Char(' ')) {
        bool ends = false;
        at = Spaces(at, &ends);
        if (at < 0 || ends) return at;
        continue;
      }
      int end = at + 1;
      while (end < size && end - from <= columns_ && line_[end] != QLatin1Char(' ') && !breaks_[end]) {
        if (!Plain(line_[end])) return -1;
        ++end;
      }
      // What follows could join the word's last character in one cluster.
      if (!PlainAt(end)) return -1;
      if (end - from > columns_) return word ? at : Anywhere(from);
      word = true;
      at = end;
    }
    return size;
  }

 private:
  // The layout splits a run of one script and direction into items of at most this many characters.
  static constexpr int kItemLength = 4096;

  bool Plain(QChar c) const { return c.unicode() < countable_.size() && countable_[c.unicode()]; }
  bool PlainAt(int at) const { return at >= line_.size() || Plain(line_[at]); }

  // Past the spaces from `at`: where they end, or where the row ends among them (*ends set); -1 when
  // that depends on more than plain characters. Spaces hang past the row's edge, but spaces wider than
  // the row end it, at the end of the layout's item in which they became too wide. The items of a
  // line that starts with plain characters with a letter among them (so one script, left to right)
  // are cut every kItemLength characters there.
  int Spaces(int at, bool* ends) const {
    int end = at;
    while (end < line_.size() && line_[end] == QLatin1Char(' ')) ++end;
    *ends = false;
    if (end - at <= columns_) return end;
    if (end > plain_ || !letter_ || !PlainAt(end)) return -1;
    *ends = true;
    return std::min(end, ((at + columns_) / kItemLength + 1) * kItemLength);
  }

  // The row from `from` cut after the last character that fits; the spaces after it still hang.
  int Anywhere(int from) const {
    const int size = static_cast<int>(line_.size());
    bool filled = false;
    for (int at = from; at < size;) {
      if (!Plain(line_[at])) return -1;
      if (line_[at] == QLatin1Char(' ')) {
        bool ends = false;
        at = Spaces(at, &ends);
        if (at < 0 || ends) return at;
        continue;
      }
      if (filled && at + 1 - from > columns_) return PlainAt(at + 1) ? at : -1;
      filled = true;
      ++at;
    }
    return size;
  }

  const QString& line_;
  const int columns_;
  const Countable& countable_;
  std::vector<bool> breaks_;  // a line break opportunity before each position
  int plain_ = 0;             // where the line's first character that is not plain stands
  bool letter_ = false;       // a letter stands before it
};

// The characters of printable ASCII a row of this width holds, when the font and the text option let
// their rows be counted (see PlainRows), and which characters count; 0 when they do not.
int CountableColumns(const QFont& font, const QTextOption& option, qreal width, Countable* countable) {
  constexpr QTextOption::Flags kShown = QTextOption::IncludeTrailingSpaces | QTextOption::ShowTabsAndSpaces |
                                        QTextOption::ShowLineAndParagraphSeparators |
                                        QTextOption::AddSpaceForLineAndParagraphSeparators;
  if (option.wrapMode() != QTextOption::WrapAtWordBoundaryOrAnywhere || (option.flags() & kShown) != 0 ||
      option.textDirection() == Qt::RightToLeft)
    return 0;
  if (font.letterSpacing() != 0 || font.wordSpacing() != 0 || font.capitalization() != QFont::MixedCase)
    return 0;
  // The layout's widths are 26.6 fixed point: the row's width must be one exactly.
  const qreal width_units = width * 64;
  if (!(width_units >= 64 && width_units < (1 << 30)) || width_units != std::floor(width_units)) return 0;

  const QRawFont raw = QRawFont::fromFont(font, QFontDatabase::Latin);
  if (!raw.isValid()) return 0;
  for (const char* table : {"GSUB", "GPOS", "kern", "kerx", "morx", "mort", "trak"})
    if (!raw.fontTable(table).isEmpty()) return 0;
  QString plain;
  const QFontMetricsF metrics(font);
  const auto settable = [&](char16_t c) {
    return raw.supportsCharacter(QChar(c)) && metrics.rightBearing(QChar(c)) >= 0;
  };
  for (char16_t c = kFirstPlain; c <= kLastPlain; ++c) {
    if (!settable(c)) return 0;
    plain += QChar(c);
  }
  const qsizetype ascii = plain.size();
  for (char16_t c = kFirstLatin1; c <= kLastLatin1; ++c)
    if (c != kLatin1SoftHyphen && settable(c)) plain += QChar(c);

  // Every advance as the layout sets it.
  QTextLayout probe(plain, font);
  QTextOption unwrapped = option;
  unwrapped.setWrapMode(QTextOption::NoWrap);
  probe.setTextOption(unwrapped);
  probe.setCacheEnabled(false);
  probe.beginLayout();
  QTextLine row = probe.createLine();
  row.setLineWidth(width);
  probe.endLayout();
  if (row.textLength() != plain.size()) return 0;
  const qreal advance = row.cursorToX(1) * 64;
  if (advance <= 0 || advance != std::floor(advance)) return 0;
  countable->reset();
  for (int i = 0; i < plain.size(); ++i) {
    const bool same = (row.cursorToX(i + 1) - row.cursorToX(i)) * 64 == advance;
    if (!same && i < ascii) return 0;
    (*countable)[plain[i].unicode()] = same;
  }
  return static_cast<int>(width_units / advance);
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

ActivityLog::ActivityLog(QPlainTextEdit& view) : view_(view) { view_.document()->setUndoRedoEnabled(false); }

qreal ActivityLog::RowWidth() const {
  // As the view's document layout lays out a block: the viewport's width (which the view gives its
  // layout) less the margins.
  qreal width = view_.viewport()->width();
  if (width <= 0) width = qreal(INT_MAX);
  return width - 2 * view_.document()->documentMargin();
}

int ActivityLog::PlainColumns() const {
  const QTextDocument* document = view_.document();
  Countable countable;
  return CountableColumns(document->defaultFont(), document->defaultTextOption(), RowWidth(), &countable);
}

std::vector<int> ActivityLog::RowStarts(const QString& line) const {
  // As the view's document layout lays out a block: its font, its text option, its width.
  const QTextDocument* document = view_.document();
  const qreal width = RowWidth();
  const QTextOption option = document->defaultTextOption();
  const QFont font = document->defaultFont();

  // Rows are filled greedily from the line's start, so the rows after any row start are those of the
  // text from there on. In a long line, rows of plain characters are counted where the font allows it
  // (see PlainRows); the rest is laid out a piece at a time, each piece from the start of the last row
  // of the piece before, whose end the piece's end might have cut short. Laying out a whole line of a
  // megabyte at once costs several times as much.
  Countable countable;
  const int columns = line.size() >= kCountFrom ? CountableColumns(font, option, width, &countable) : 0;
  std::optional<PlainRows> plain;
  if (columns > 0) {
    // Where more than a few characters do not count, few rows would, and finding the break
    // opportunities would cost more than it saves.
    const auto others = std::count_if(line.begin(), line.end(), [&countable](QChar c) {
      return c.unicode() >= countable.size() || !countable[c.unicode()];
    });
    if (others <= line.size() / kFewOthers) plain.emplace(line, columns, countable);
  }
  const auto lay_out = [&](int from, qsizetype length) {
    QTextLayout layout(line.mid(from, length), font);
    layout.setTextOption(option);
    layout.setCacheEnabled(false);
    std::vector<int> piece;
    layout.beginLayout();
    for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
      row.setLeadingIncluded(true);
      row.setLineWidth(width);
      piece.push_back(from + row.textStart());
    }
    layout.endLayout();
    return piece;
  };

  // Where rows are counted, a piece only has to get past what does not count.
  const qsizetype piece_length = plain ? 1024 : 8192;
  std::vector<int> starts;
  int from = 0;
  while (true) {
    if (plain) {
      int next = plain->Next(from);
      for (; next >= 0; next = plain->Next(from)) {
        starts.push_back(from);
        if (next >= line.size()) break;
        from = next;
      }
      if (next >= 0) break;
    }
    // A piece without a break to restart from grows until it has one, or holds the rest of the line.
    qsizetype length = piece_length;
    std::vector<int> piece = lay_out(from, length);
    while (line.size() - from > length && piece.size() < 3) piece = lay_out(from, length *= 2);
    if (line.size() - from <= length) {
      starts.insert(starts.end(), piece.begin(), piece.end());
      break;
    }
    // The last two rows of the piece may depend on what follows it; the next piece starts at the first of
    // them.
    starts.insert(starts.end(), piece.begin(), piece.end() - 2);
    from = piece[piece.size() - 2];
  }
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
