// The temporary numbers of one commit, per element space: the change set
// whose element list gives each number its label, and the real element
// number the commit thread has found for that label.
//
// A client names a new element by a temporary number -t that an element
// list gives the element's label; a value names the element by that number
// in a dimension over the same element space (and, for an identifier whose
// values are elements, as a value of its element range's space). The number
// means that label in that element space alone: two element spaces may each
// give -1 to a label of their own, and a value over one never lands on the
// other's.
//
// Ownership: a member of the commit (CommitChangeSetSpecification).
// CheckNumbers builds it before the commit thread starts; from then on only
// the commit thread changes it (Record as labels are written, Forget before
// a commit is written again). Holds one entry per number the element lists
// give, whatever the size of the numbers.
#ifndef LIBKOBSERVICE_SRC_CATEGORY_TEMPORARYNUMBERS_H_
#define LIBKOBSERVICE_SRC_CATEGORY_TEMPORARYNUMBERS_H_

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class TemporaryNumbers {
 public:
  // One temporary number of one element space.
  struct Entry {
    int number = 0;              // negative
    std::size_t changeSet = 0;  // position in the commit of the change set introducing it
    int real = 0;                // 0 until the commit thread has written the label
  };
  // The entries of one element space, by number, each number once.
  using Space = std::vector<Entry>;

  // Adds number n (negative) of `space`, given in the change set at
  // position `changeSet`. Each pair of space and number once (CheckNumbers
  // refuses a repeat first).
  void Introduce(const std::wstring& space, int number, std::size_t changeSet);
  // Orders the entries for the look-ups below; after the last Introduce.
  void Seal();

  // The entries of `space`; nullptr when its element lists give no number.
  const Space* Of(const std::wstring& space) const;
  // The entry of `number` in `space` (nullptr: none).
  static const Entry* Find(const Space* space, int number);
  // An element space (the first by name) that gives `number` to a label;
  // nullptr when none does.
  const std::wstring* SpaceGiving(int number) const;

  // The real element number of the label `space` gave `number`. The pair
  // must have been introduced.
  void Record(const std::wstring& space, int number, int real);
  // Every real number back to 0: the labels left with a rolled-back
  // transaction.
  void Forget();

 private:
  std::map<std::wstring, Space> spaces_;
};

#endif  // LIBKOBSERVICE_SRC_CATEGORY_TEMPORARYNUMBERS_H_
