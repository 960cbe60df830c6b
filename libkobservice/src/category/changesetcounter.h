// The change-set counter: one number per pull and per commit prepared in this
// process, across all categories and application databases, 0 for the first.
#ifndef LIBKOBSERVICE_SRC_CATEGORY_CHANGESETCOUNTER_H_
#define LIBKOBSERVICE_SRC_CATEGORY_CHANGESETCOUNTER_H_

// The counter's value, which then grows by one (one atomic step).
int NextChangeSetNumber();

#endif  // LIBKOBSERVICE_SRC_CATEGORY_CHANGESETCOUNTER_H_
