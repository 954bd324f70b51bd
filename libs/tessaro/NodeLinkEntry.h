// One end of a link as a node lists it: the match, which side of it the node
// is (0 = the match's first node, 1 = its second) and the node at the other
// end.
#pragma once

namespace tessaro {

class PanoMatch;
class PanoNode;

struct NodeLinkEntry {
  PanoMatch* match = nullptr;
  int side = 0;
  PanoNode* other = nullptr;
};

}  // namespace tessaro
