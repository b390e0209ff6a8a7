#pragma once
// Box<T>: the owning pointer of the syntax tree, with value semantics: copying
// a box copies what it holds, moving it moves the pointer, destroying it frees
// what it holds. Every recursive link of the tree is a box.
//
// Copying and freeing a box of a tree node (an expression, a query, a set
// expression, a FROM item with its joins, a window specification) walk the
// subtree with an explicit stack instead of the call stack, so no depth of
// tree overflows the stack when it is copied or freed.
//
// A box is empty only after it was moved from or default-constructed; a tree
// that the parser returns holds no empty box.

#include <utility>

namespace vv::sql {

struct Expr;
struct Query;
struct SetExpr;
struct TableWithJoins;
struct WindowSpec;
struct DataType;

// Tree-node hooks (ast.cpp). copy_node returns a new node owned by the caller.
Expr* copy_node(const Expr& node);
Query* copy_node(const Query& node);
SetExpr* copy_node(const SetExpr& node);
TableWithJoins* copy_node(const TableWithJoins& node);
WindowSpec* copy_node(const WindowSpec& node);
DataType* copy_node(const DataType& node);
void drop_node(Expr* node);
void drop_node(Query* node);
void drop_node(SetExpr* node);
void drop_node(TableWithJoins* node);
void drop_node(WindowSpec* node);
void drop_node(DataType* node);

template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T&& value) : ptr_(new T(std::move(value))) {}
  Box(const Box& other) : ptr_(other.ptr_ ? copy_node(*other.ptr_) : nullptr) {}
  Box(Box&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Box& operator=(const Box& other) {
    if (this != &other) {
      Box copy(other);
      std::swap(ptr_, copy.ptr_);
    }
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    Box moved(std::move(other));
    std::swap(ptr_, moved.ptr_);
    return *this;
  }
  ~Box() {
    if (ptr_) drop_node(ptr_);
  }

  // Takes ownership of a node made with new.
  static Box adopt(T* node) {
    Box box;
    box.ptr_ = node;
    return box;
  }
  // Gives up ownership; the box is empty afterwards.
  T* release() { return std::exchange(ptr_, nullptr); }

  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

}  // namespace vv::sql
