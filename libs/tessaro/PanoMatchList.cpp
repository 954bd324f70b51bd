/*
 * Keeps ownership of the tour's matches in one vector and keeps both nodes' link lists in step
 * when a match is removed.
 */
#include "libs/tessaro/PanoMatchList.h"

#include <algorithm>

#include "libs/tessaro/PanoNode.h"

namespace tessaro {

namespace {

void EraseEntry(PanoNode* node, const PanoMatch* match) {
  auto& links = node->links;
  links.erase(std::remove_if(links.begin(), links.end(), [match](const NodeLinkEntry& e) { return e.match == match; }),
              links.end());
}

}  // namespace

PanoMatch* PanoMatchList::Add(PanoNode* nodeA, PanoNode* nodeB) {
  // Room is made before the match exists, so the push_back below cannot fail on growth.
  matches_.reserve(matches_.size() + 1);
  auto match = std::make_unique<PanoMatch>(nodeA, nodeB, &arena_);
  matches_.push_back(std::move(match));
  return matches_.back().get();
}

void PanoMatchList::Remove(PanoNode* nodeA, PanoNode* nodeB) {
  for (const auto& m : matches_) {
    if ((m->NodeA() == nodeA && m->NodeB() == nodeB) || (m->NodeA() == nodeB && m->NodeB() == nodeA)) {
      // The call erases from the vector being walked, so the loop must end here.
      Remove(m.get());
      return;
    }
  }
}

void PanoMatchList::Remove(PanoMatch* match) {
  // The pointer is only compared until the match is found here, so an unknown one is ignored
  // without being read.
  auto it = std::find_if(matches_.begin(), matches_.end(), [match](const auto& m) { return m.get() == match; });
  if (it == matches_.end()) return;
  EraseEntry(match->NodeA(), match);
  EraseEntry(match->NodeB(), match);
  matches_.erase(it);
}

}  // namespace tessaro
