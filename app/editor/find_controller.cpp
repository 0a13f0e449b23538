/*
 * Finds a literal or regular expression in a text document and keeps the hits as a list sorted by
 * document position, with one current entry that stepping and replacing act on. A new search
 * empties the list and walks the document block by block in timer slices; operations that need the
 * whole list run the rest of the walk at once. Edits arrive through the document's change signal,
 * which either rescans the touched lines and shifts the later hits, or starts the walk again. Each
 * block is matched on its own, so no hit spans two lines.
 */
#include "editor/find_controller.h"

#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

namespace ternova {

namespace {

/// A change touching more lines than this is recounted in slices rather than
/// at once.
constexpr int kInlineRecountBlocks = 2000;

// Ordering for the binary searches, which hold only while the list stays sorted by position.
bool byPosition(const FindMatch& match, int position) {
  return match.position < position;
}

}  // namespace

FindController::FindController(QTextDocument* document, QObject* parent)
    : QObject(parent), document_(document) {
  // Queued connections and signal spies know the match by both names.
  qRegisterMetaType<FindMatch>();
  qRegisterMetaType<FindMatch>("FindMatch");
  // A zero interval runs a slice whenever the event loop is free, so input and painting get their
  // turn between slices.
  sliceTimer_.setInterval(0);
  connect(&sliceTimer_, &QTimer::timeout, this, &FindController::runSlice);
  connect(document_, &QTextDocument::contentsChange, this, &FindController::onContentsChange);
  revision_ = document_->revision();
}

FindController::~FindController() = default;

int FindController::matchCount() const {
  return static_cast<int>(matches_.size());
}

bool FindController::counting() const {
  return scanning_;
}

std::optional<int> FindController::currentIndex() const {
  return current_;
}

std::optional<FindMatch> FindController::currentMatch() const {
  if (!current_ || *current_ >= matchCount()) return std::nullopt;
  return matches_[static_cast<std::size_t>(*current_)];
}

// Returns the matches that start in the given blocks, both ends included. A last block past the
// end means the document's last one. With "ab" and "cd" as the lines, block 0 covers positions 0
// up to but not including 3, so a match at 3 belongs to block 1.
std::vector<FindMatch> FindController::matchesInBlocks(int firstBlock, int lastBlock) const {
  if (matches_.empty() || lastBlock < firstBlock) return {};
  const QTextBlock first = document_->findBlockByNumber(std::max(0, firstBlock));
  if (!first.isValid()) return {};
  QTextBlock last = document_->findBlockByNumber(lastBlock);
  if (!last.isValid()) last = document_->lastBlock();
  const int from = first.position();
  const int to = last.position() + last.length();
  const auto begin = std::lower_bound(matches_.begin(), matches_.end(), from, byPosition);
  const auto end = std::lower_bound(begin, matches_.end(), to, byPosition);
  return {begin, end};
}

void FindController::openFind() {
  const bool wasOpen = open_;
  open_ = true;
  replaceMode_ = false;
  // Switching modes while already open keeps the matches and the current one; only a real opening
  // searches again.
  if (!wasOpen) restart(anchorPosition_);
  emit changed();
}

void FindController::openReplace() {
  const bool wasOpen = open_;
  open_ = true;
  replaceMode_ = true;
  if (!wasOpen) restart(anchorPosition_);
  emit changed();
}

void FindController::toggleMode() {
  replaceMode_ = !replaceMode_;
  emit changed();
}

void FindController::close() {
  if (!open_) return;
  open_ = false;
  replaceMode_ = false;
  stopScan();
  matches_.clear();
  current_.reset();
  // Edits while closed count nothing; opening counts again.
  valid_ = false;
  emit changed();
}

void FindController::setPattern(const QString& pattern) {
  if (pattern == pattern_) return;
  pattern_ = pattern;
  restart(anchorPosition_);
  emit changed();
}

void FindController::setReplacement(const QString& replacement) {
  if (replacement == replacement_) return;
  replacement_ = replacement;
  emit changed();
}

void FindController::toggleCaseSensitive() {
  caseSensitive_ = !caseSensitive_;
  restart(anchorPosition_);
  emit changed();
}

void FindController::toggleRegex() {
  regex_ = !regex_;
  restart(anchorPosition_);
  emit changed();
}

void FindController::next() {
  // Enter right after typing comes before the count has found anything: count
  // now, so that it moves to a match all the same.
  if (matches_.empty() && scanning_) finishCounting();
  if (matches_.empty()) return;
  // Matches without a current one mean that the scan has so far met only matches before the
  // anchor.
  if (!current_) {
    current_ = firstAtOrAfter(anchorPosition_);
  } else if (*current_ + 1 < matchCount()) {
    ++*current_;
  } else {
    // Wrapping needs every match: the scan may not have reached the end yet.
    finishCounting();
    if (matches_.empty()) return;
    current_ = *current_ + 1 < matchCount() ? *current_ + 1 : 0;
  }
  activateCurrent();
}

// Steps back from the current match. From the first one it wraps to the last, which is known only
// once the scan is complete.
void FindController::previous() {
  if (matches_.empty() && scanning_) finishCounting();
  if (matches_.empty()) return;
  if (!current_) current_ = firstAtOrAfter(anchorPosition_);
  if (*current_ > 0) {
    --*current_;
  } else {
    finishCounting();
    if (matches_.empty()) return;
    current_ = matchCount() - 1;
  }
  activateCurrent();
}

void FindController::replaceCurrent() {
  const auto match = currentMatch();
  if (!match) return;
  // Must come before the edit, because a regex replacement reads its captures from the text still
  // in place.
  const QString replacement = replacementFor(*match);
  QTextCursor cursor(document_);
  cursor.setPosition(match->position);
  cursor.setPosition(match->position + match->length, QTextCursor::KeepAnchor);
  // The recount after the edit makes the first match after the inserted text current.
  pendingAnchor_ = match->position + static_cast<int>(replacement.size());
  // The insertion calls onContentsChange() before it returns, so the anchor has to be set
  // beforehand and cleared right after. Replacing three characters at 10 with five sets it to 15,
  // which keeps a replacement that contains the pattern from being matched again as the next one.
  cursor.insertText(replacement);
  pendingAnchor_.reset();
  if (!matches_.empty() && current_) activateCurrent();
  emit changed();
}

void FindController::replaceAll() {
  finishCounting();
  if (matches_.empty()) return;
  // Every replacement is worked out on the text as it is, then written from
  // the last match to the first so that the earlier positions stay valid.
  std::vector<QString> replacements;
  replacements.reserve(matches_.size());
  for (const FindMatch& match : matches_) replacements.push_back(replacementFor(match));
  // The loop works on a copy because the change handler rewrites the member list. The edit block
  // delays that handler until all replacements are in, and makes them one undo step.
  const std::vector<FindMatch> matches = matches_;
  QTextCursor cursor(document_);
  cursor.beginEditBlock();
  for (std::size_t i = matches.size(); i-- > 0;) {
    cursor.setPosition(matches[i].position);
    cursor.setPosition(matches[i].position + matches[i].length, QTextCursor::KeepAnchor);
    cursor.insertText(replacements[i]);
  }
  cursor.endEditBlock();
  emit changed();
}

// Only remembers the position; it takes effect at the next restart, or at a step taken without a
// current match.
void FindController::setAnchorPosition(int position) {
  anchorPosition_ = position;
}

void FindController::finishCounting() {
  while (scanning_) scanSlice(-1);
}

// Drops all results and begins a scan from the first block. An empty pattern or an invalid
// expression leaves the search not valid, so there are no matches and later edits are ignored.
void FindController::restart(int anchor) {
  stopScan();
  matches_.clear();
  current_.reset();
  scanAnchor_ = anchor;
  valid_ = false;
  if (pattern_.isEmpty()) return;
  if (regex_) {
    expression_ = QRegularExpression(pattern_, caseSensitive_ ? QRegularExpression::NoPatternOption
                                                              : QRegularExpression::CaseInsensitiveOption);
    if (!expression_.isValid()) return;
    expression_.optimize();
  }
  valid_ = true;
  scanning_ = true;
  scanBlock_ = 0;
  sliceTimer_.start();
}

void FindController::stopScan() {
  scanning_ = false;
  sliceTimer_.stop();
}

void FindController::runSlice() {
  if (!scanning_) {
    sliceTimer_.stop();
    return;
  }
  scanSlice(kSliceMilliseconds);
  emit changed();
}

// Continues at the block where the previous slice stopped. The time is checked after each block,
// so every call advances at least one line; a negative limit runs to the end.
void FindController::scanSlice(int milliseconds) {
  QElapsedTimer clock;
  clock.start();
  QTextBlock block = document_->findBlockByNumber(scanBlock_);
  while (block.isValid()) {
    const std::size_t before = matches_.size();
    matchBlock(block, matches_);
    // The first match at or after the anchor becomes current: with matches at 5, 20 and 40 and an
    // anchor of 12, that is index 1.
    if (!current_) {
      for (std::size_t i = before; i < matches_.size(); ++i) {
        if (matches_[i].position >= scanAnchor_) {
          current_ = static_cast<int>(i);
          break;
        }
      }
    }
    block = block.next();
    ++scanBlock_;
    if (milliseconds >= 0 && clock.elapsed() >= milliseconds) break;
  }
  if (!block.isValid()) {
    stopScan();
    // Nothing lies at or after the anchor, which is certain only now, so the choice wraps to the
    // first match.
    if (!current_ && !matches_.empty()) current_ = 0;
  }
}

// Appends the block's matches in ascending order without overlaps: "aa" in "aaaa" gives offsets 0
// and 2. The literal search needs a pattern that isn't empty, or it would never advance; restart()
// ensures that.
void FindController::matchBlock(const QTextBlock& block, std::vector<FindMatch>& into) const {
  const QString text = block.text();
  const int base = block.position();
  if (!regex_) {
    const Qt::CaseSensitivity sensitivity = caseSensitive_ ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const int length = static_cast<int>(pattern_.size());
    for (int at = text.indexOf(pattern_, 0, sensitivity); at >= 0;
         at = text.indexOf(pattern_, at + length, sensitivity)) {
      into.push_back({base + at, length});
    }
    return;
  }
  // The offset may equal the text size, where only an empty match is possible. For a* on "baa",
  // the empty match at 0 is skipped, "aa" is taken at 1, and the empty match at 3 moves the offset
  // to 4, ending the loop.
  int offset = 0;
  while (offset <= text.size()) {
    const QRegularExpressionMatch match = expression_.match(text, offset);
    if (!match.hasMatch()) break;
    const int start = static_cast<int>(match.capturedStart());
    const int length = static_cast<int>(match.capturedLength());
    if (length == 0) {
      // An empty match would never advance: skip it (and a whole surrogate pair).
      offset = start + (start + 1 < text.size() && text.at(start).isHighSurrogate() ? 2 : 1);
      continue;
    }
    into.push_back({base + start, length});
    offset = start + length;
  }
}

// Falls back to index 0 when no match follows, and also for an empty list, so callers check for
// matches first.
int FindController::firstAtOrAfter(int position) const {
  const auto it = std::lower_bound(matches_.begin(), matches_.end(), position, byPosition);
  return it == matches_.end() ? 0 : static_cast<int>(it - matches_.begin());
}

void FindController::activateCurrent() {
  const auto match = currentMatch();
  emit changed();
  if (match) emit currentMatchActivated(*match);
}

// Matches again at the same place within the full line, so that lookbehind and ^ see the same
// context as in the scan, then fills in the captures. With (\w+)=(\w+) on "a=b", "$2=$1$$" gives
// "b=a$". Only one digit is read, so "$12" is group 1 followed by "2"; any other "$" stays as it
// is.
QString FindController::replacementFor(const FindMatch& match) const {
  if (!regex_) return replacement_;
  const QTextBlock block = document_->findBlock(match.position);
  const QRegularExpressionMatch found =
      expression_.match(block.text(), match.position - block.position(), QRegularExpression::NormalMatch,
                        QRegularExpression::AnchoredMatchOption);
  if (!found.hasMatch()) return replacement_;
  QString result;
  result.reserve(replacement_.size());
  for (int i = 0; i < replacement_.size(); ++i) {
    const QChar c = replacement_[i];
    if (c == QLatin1Char('$') && i + 1 < replacement_.size()) {
      const QChar n = replacement_[i + 1];
      if (n.isDigit() && n.digitValue() >= 0 && n.digitValue() <= 9) {
        result += found.captured(n.digitValue());
        ++i;
        continue;
      }
      if (n == QLatin1Char('$')) {
        result += QLatin1Char('$');
        ++i;
        continue;
      }
    }
    result += c;
  }
  return result;
}

void FindController::onContentsChange(int position, int removed, int added) {
  const int revision = document_->revision();
  if (removed == added && revision == revision_) return;  // formats or layout only
  revision_ = revision;
  if (!valid_) return;
  const int anchor = pendingAnchor_ ? *pendingAnchor_ : anchorAfterChange(position, removed, added);
  // A partial list and its resume block no longer fit the changed text, so the scan begins again.
  if (scanning_) {
    restart(anchor);
    return;
  }
  // The lines the change touched, in the new text; the rest only moves.
  const int length = document_->characterCount() - 1;
  const QTextBlock first = document_->findBlock(std::clamp(position, 0, length));
  const QTextBlock last = document_->findBlock(std::clamp(position + added, 0, length));
  if (!first.isValid() || !last.isValid() ||
      last.blockNumber() - first.blockNumber() > kInlineRecountBlocks) {
    restart(anchor);
    emit changed();
    return;
  }
  // Maps the touched lines back to old positions, which the list still holds. For a line from 10
  // to 20 that gains two characters, newEnd is 22 and oldEnd 20: entries from 10 to 20 are dropped
  // and those from 21 on move by 2.
  const int delta = added - removed;
  const int start = first.position();
  const int newEnd = last.position() + last.length() - 1;
  const int oldEnd = newEnd - delta;
  const auto begin = std::lower_bound(matches_.begin(), matches_.end(), start, byPosition);
  const auto end = std::lower_bound(begin, matches_.end(), oldEnd + 1, byPosition);
  // Has to precede the erase, which invalidates these iterators.
  for (auto it = end; it != matches_.end(); ++it) it->position += delta;
  std::vector<FindMatch> found;
  for (QTextBlock block = first; block.isValid(); block = block.next()) {
    matchBlock(block, found);
    if (block == last) break;
  }
  const auto at = matches_.erase(begin, end);
  // Inserting where the old entries were removed keeps the list sorted.
  matches_.insert(at, found.begin(), found.end());
  current_.reset();
  if (!matches_.empty()) current_ = firstAtOrAfter(anchor);
  emit changed();
}

// Carries the current match's position, or else the anchor, through an edit. With 3 characters
// replaced by 5 at position 10, 30 becomes 32, 11 falls inside the removed text and becomes 10,
// and 4 stays.
int FindController::anchorAfterChange(int position, int removed, int added) const {
  const auto match = currentMatch();
  int anchor = match ? match->position : anchorPosition_;
  if (anchor >= position + removed) {
    anchor += added - removed;
  } else if (anchor > position) {
    anchor = position;
  }
  return anchor;
}

}  // namespace ternova
