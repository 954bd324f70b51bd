// Every link of the tour, in creation order. Making a match appends its entry
// to both nodes' link lists; removing one takes the entries out again.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "libs/tessaro/LinkBlockArena.h"
#include "libs/tessaro/PanoMatch.h"

namespace tessaro {

class PanoMatchList {
public:
  // The new match, nodeA first.
  PanoMatch* Add(PanoNode* nodeA, PanoNode* nodeB);
  // Removes the first match joining the two nodes in either order; nothing
  // when there is none.
  void Remove(PanoNode* nodeA, PanoNode* nodeB);
  // Takes the match's entries out of both nodes' lists and destroys it.
  void Remove(PanoMatch* match);
  // Destroys every match and empties the arena (its blocks stay for
  // reuse); the nodes' lists are the caller's.
  void Clear() {
    matches_.clear();
    arena_.Rewind();
  }
  // Where the matches keep their pair and search records.
  LinkBlockArena& Arena() { return arena_; }

  size_t Size() const { return matches_.size(); }
  bool Empty() const { return matches_.empty(); }
  PanoMatch* At(size_t i) const { return matches_[i].get(); }

private:
  std::vector<std::unique_ptr<PanoMatch>> matches_;
  LinkBlockArena arena_;
};

}  // namespace tessaro
