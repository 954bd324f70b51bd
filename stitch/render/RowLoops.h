// Where the row loops of one lens's preview work run: on the calling thread
// alone (no RowLoops), or shared with threads that are free (the preview
// pool's helpers). Every index of a loop runs once; the bodies must be
// independent of each other and write disjoint memory, so the outcome does
// not depend on which thread ran which index.
#pragma once

class RowLoops {
public:
  using Call = void (*)(void* context, int index);
  virtual ~RowLoops() = default;

  // body(i) for every i in 0 .. count - 1; returns when all have run. An
  // exception thrown by a body comes out here, after every index taken has
  // ended.
  template <typename Body>
  void For(int count, Body body) {
    if (count <= 0) return;
    Run(count, [](void* context, int i) { (*static_cast<Body*>(context))(i); }, &body);
  }

protected:
  virtual void Run(int count, Call call, void* context) = 0;
};

// rows(begin, end) over 0 .. rowCount in blocks of rowsPerBlock rows (the
// last one shorter); one call over all rows when there are no loops.
template <typename Rows>
void ForRowBlocks(RowLoops* loops, int rowCount, int rowsPerBlock, Rows rows) {
  if (!loops) {
    rows(0, rowCount);
    return;
  }
  const int blocks = (rowCount + rowsPerBlock - 1) / rowsPerBlock;
  loops->For(blocks, [&](int b) {
    const int begin = b * rowsPerBlock;
    const int end = begin + rowsPerBlock < rowCount ? begin + rowsPerBlock : rowCount;
    rows(begin, end);
  });
}
