/* Generic containers of the core layer, instantiated per element type by the module that owns
 * them (C++ only):
 *
 *   KeloOrderedMap<Key, Value>   B+ tree with up to 5 keys per node; unique keys
 *   KeloDict<Key, Value, Traits> hash dictionary with chaining; the traits hash, compare and
 *                                (for texts) copy and release the keys
 *   KeloArray<T>                 growable array of trivially copyable elements
 *   KeloList<T, &T::link>        intrusive doubly linked list (the element embeds the link)
 *
 * Keys and values are trivially copyable. Memory comes from malloc/calloc/free of the code
 * that instantiates the container, so firmware code allocates from the firmware heap. A
 * broken internal invariant is an assertion failure that crashes with the failed
 * expression. None of them locks: each belongs to its owner. */
#pragma once

#ifndef __cplusplus
#error "containers.h is C++ only"
#endif

#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "kelo/core/check.h"

/* Passes the expression's own source text as the message, so the crash report names the condition
   that failed. Assertions are always compiled in, so the allocation checks built on this macro
   stay active in every build. */
#define KELO_CONTAINER_ASSERT(expression) kelo_assert((expression), #expression)

/* ---- B+ tree ------------------------------------------------------------------------------ */

template <typename Key, typename Value, int MaxKeys = 5>
class KeloOrderedMap {
    /* Nodes come from calloc and go back through free, with no constructors or destructors run,
       and entries are moved between nodes by plain assignment. Only trivially copyable types
       tolerate that. */
    static_assert(std::is_trivially_copyable_v<Key> && std::is_trivially_copyable_v<Value>);
    static_assert(MaxKeys >= 3);
    /* Fewest keys a node other than the root may hold. With the default of 5 this is 6 / 2 - 1 =
       2. A split leaves 3 + 3 keys in leaves and 3 + 2 in inner nodes, and a merge joins at most 1
       + 2 leaf keys, or 1 + 1 + 2 with the separator pulled down, so neither leaves the range 2 to
       5. */
    static constexpr int kMinKeys = (MaxKeys + 1) / 2 - 1 > 0 ? (MaxKeys + 1) / 2 - 1 : 1;

    /* Common head of both node kinds. There is no virtual dispatch: `leaf` is the only thing that
       says whether a cast to Leaf or to Inner is valid, so it must be set at creation and never
       change. */
    struct Node {
        bool leaf;
        int count; /* keys in use */
        Key keys[MaxKeys];
    };
    /* Only leaves hold values. `next` chains the leaves in ascending key order, which lets
       for_each walk the map without going back up through the inner nodes. */
    struct Leaf : Node {
        Value values[MaxKeys];
        Leaf* next;
    };
    /* An inner node with `count` separators has count + 1 children. Child i holds keys k with
       keys[i - 1] <= k < keys[i]: with separators 10 and 20, key 9 belongs to child 0, key 10 to
       child 1 and key 20 to child 2. */
    struct Inner : Node {
        Node* children[MaxKeys + 1];
    };

public:
    KeloOrderedMap() = default;
    /* The map owns its nodes through a raw pointer, so a member-wise copy would free the same
       nodes twice. */
    KeloOrderedMap(const KeloOrderedMap&) = delete;
    KeloOrderedMap& operator=(const KeloOrderedMap&) = delete;
    ~KeloOrderedMap() { clear(); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    /* The value of `key`, or NULL. Valid until the next change of the map. */
    Value* find(const Key& key) {
        if(!root_) return nullptr;
        Leaf* leaf = find_leaf(key);
        int i = lower_bound(leaf, key);
        /* lower_bound returns `count` when every key in the leaf is smaller, so the index must be
           tested before the key is read. */
        if(i < leaf->count && equal(leaf->keys[i], key)) return &leaf->values[i];
        return nullptr;
    }
    bool contains(const Key& key) { return find(key) != nullptr; }

    /* Adds `key`; false (and no change) when it is already there. */
    bool insert(const Key& key, const Value& value) {
        /* The first key makes a single leaf the root. insert_into relies on this, since it
           dereferences the node it is given. */
        if(!root_) {
            Leaf* leaf = new_leaf();
            leaf->keys[0] = key;
            leaf->values[0] = value;
            leaf->count = 1;
            root_ = leaf;
            size_ = 1;
            return true;
        }
        Split split = {};
        if(!insert_into(root_, key, value, &split)) return false;
        /* The root itself was split. The old root becomes the left half under a new root with one
           separator. This is the only place where the tree gains a level, and it does so above all
           leaves at once, which keeps them at equal depth. */
        if(split.right) {
            Inner* root = new_inner();
            root->count = 1;
            root->keys[0] = split.separator;
            root->children[0] = root_;
            root->children[1] = split.right;
            root_ = root;
        }
        size_++;
        return true;
    }

    /* Removes `key`; false when it was not there. */
    bool erase(const Key& key) {
        if(!root_) return false;
        /* erase_from repairs underfull nodes below the root but cannot repair the root, which has
           no siblings. The root is handled here afterwards. */
        if(!erase_from(root_, key)) return false;
        size_--;
        /* An empty leaf root means the map is now empty. An inner root reaches zero separators
           when its last two children merged; its one remaining child takes over and the tree loses
           a level. Only the old root node is freed, not its subtree. */
        if(root_->count == 0) {
            Node* old = root_;
            root_ = root_->leaf ? nullptr : static_cast<Inner*>(old)->children[0];
            free(old);
        }
        return true;
    }

    void clear() {
        if(root_) free_node(root_);
        root_ = nullptr;
        size_ = 0;
    }

    /* Calls fn(key, value) in key order. The map must not change during the walk. */
    template <typename Fn>
    void for_each(Fn fn) {
        if(!root_) return;
        Node* node = root_;
        while(!node->leaf) node = static_cast<Inner*>(node)->children[0];
        /* Keys and values are passed as references into the leaf, so fn may update a value in
           place, but changing a key would break the ordering. */
        for(Leaf* leaf = static_cast<Leaf*>(node); leaf; leaf = leaf->next) {
            for(int i = 0; i < leaf->count; i++) fn(leaf->keys[i], leaf->values[i]);
        }
    }

    /* Checks every structural invariant (for tests): key order, fill of the nodes, equal
     * depth of the leaves, separators bounding their subtrees, the leaf chain, the size. */
    void validate() {
        if(!root_) {
            KELO_CONTAINER_ASSERT(size_ == 0);
            return;
        }
        int leaf_depth = -1;
        size_t counted = 0;
        Leaf* previous = nullptr;
        /* The root has no bounds, hence the two null pointers. The call also counts the entries
           and leaves `previous` at the last leaf visited, which must be the end of the chain. */
        validate_node(root_, 0, &leaf_depth, nullptr, nullptr, &counted, &previous);
        KELO_CONTAINER_ASSERT(previous->next == nullptr);
        KELO_CONTAINER_ASSERT(counted == size_);
    }

private:
    /* How insert_into reports a split to its caller. A null `right` means the node was not split,
       and `separator` has a meaning only when `right` is set. */
    struct Split {
        Key separator;
        Node* right;
    };

    static bool less(const Key& a, const Key& b) { return a < b; }
    /* Equality is derived from `<`, so a key type needs only that operator, and it must be a
       strict ordering for searches to work. */
    static bool equal(const Key& a, const Key& b) { return !(a < b) && !(b < a); }

    static Leaf* new_leaf() {
        /* The zero fill gives a new leaf a count of 0 and a null `next`. Running out of memory is
           an assertion failure, so callers never see a null node. */
        Leaf* leaf = static_cast<Leaf*>(calloc(1, sizeof(Leaf)));
        KELO_CONTAINER_ASSERT(leaf != nullptr);
        leaf->leaf = true;
        return leaf;
    }
    static Inner* new_inner() {
        Inner* inner = static_cast<Inner*>(calloc(1, sizeof(Inner)));
        KELO_CONTAINER_ASSERT(inner != nullptr);
        inner->leaf = false;
        return inner;
    }

    /* First index whose key is not less than `key`. */
    static int lower_bound(const Node* node, const Key& key) {
        int i = 0;
        while(i < node->count && less(node->keys[i], key)) i++;
        return i;
    }
    /* Child to descend into: the number of separators not greater than `key`. */
    static int child_index(const Inner* node, const Key& key) {
        int i = 0;
        while(i < node->count && !less(key, node->keys[i])) i++;
        return i;
    }

    /* Needs a non-null root; find checks for the empty map before it calls this. */
    Leaf* find_leaf(const Key& key) const {
        Node* node = root_;
        while(!node->leaf) {
            Inner* inner = static_cast<Inner*>(node);
            node = inner->children[child_index(inner, key)];
        }
        return static_cast<Leaf*>(node);
    }

    /* Children are freed before their parent, because the parent's child array is needed to reach
       them. */
    static void free_node(Node* node) {
        if(!node->leaf) {
            Inner* inner = static_cast<Inner*>(node);
            for(int i = 0; i <= inner->count; i++) free_node(inner->children[i]);
        }
        free(node);
    }

    /* Recursive insert. It returns false on a duplicate, which is detected in the leaf before
       anything is modified, so a failed insert leaves the whole tree as it was. When `node` had to
       be split, it keeps the lower half and `split` carries the new right node for the caller to
       link in. */
    bool insert_into(Node* node, const Key& key, const Value& value, Split* split) {
        if(node->leaf) {
            Leaf* leaf = static_cast<Leaf*>(node);
            int at = lower_bound(leaf, key);
            if(at < leaf->count && equal(leaf->keys[at], key)) return false;
            if(leaf->count < MaxKeys) {
                leaf_insert_at(leaf, at, key, value);
                return true;
            }
            /* full: gather MaxKeys + 1 entries, keep the lower half, move the upper half */
            Key keys[MaxKeys + 1];
            Value values[MaxKeys + 1];
            /* Merges the new entry into a sorted copy; `j` lags one behind `i` once the new entry
               is placed. Adding 35 to a leaf of 10, 20, 30, 40, 50 gives at = 3, so the left leaf
               keeps 10, 20, 30 and the right one gets 35, 40, 50. */
            for(int i = 0, j = 0; i <= MaxKeys; i++) {
                if(i == at) {
                    keys[i] = key;
                    values[i] = value;
                } else {
                    keys[i] = leaf->keys[j];
                    values[i] = leaf->values[j];
                    j++;
                }
            }
            Leaf* right = new_leaf();
            int left_count = (MaxKeys + 1) / 2;
            leaf->count = left_count;
            for(int i = 0; i < left_count; i++) {
                leaf->keys[i] = keys[i];
                leaf->values[i] = values[i];
            }
            right->count = MaxKeys + 1 - left_count;
            for(int i = 0; i < right->count; i++) {
                right->keys[i] = keys[left_count + i];
                right->values[i] = values[left_count + i];
            }
            /* The right leaf must take over the old successor before the left leaf is pointed at
               it, or the rest of the chain would be lost. */
            right->next = leaf->next;
            leaf->next = right;
            /* The separator is a copy: the key stays in the right leaf with its value, because
               inner nodes store no values. In the example above, 35 goes up and also remains in
               the leaf. */
            split->separator = right->keys[0];
            split->right = right;
            return true;
        }

        Inner* inner = static_cast<Inner*>(node);
        int at = child_index(inner, key);
        Split below = {};
        if(!insert_into(inner->children[at], key, value, &below)) return false;
        if(!below.right) return true;
        /* The child that was split keeps its place at `at`; its new right half goes directly after
           it, with the separator between the two. */
        if(inner->count < MaxKeys) {
            inner_insert_at(inner, at, below.separator, below.right);
            return true;
        }
        /* full: MaxKeys + 1 separators and MaxKeys + 2 children; the middle separator goes up */
        Key keys[MaxKeys + 1];
        Node* children[MaxKeys + 2];
        for(int i = 0, j = 0; i <= MaxKeys; i++) keys[i] = i == at ? below.separator : inner->keys[j++];
        for(int i = 0, j = 0; i <= MaxKeys + 1; i++) children[i] = i == at + 1 ? below.right : inner->children[j++];
        /* With 5 keys per node, separators 10, 20, 30, 40, 50 and a new 25 give 10, 20, 25 on the
           left, 30 going up and 40, 50 on the right. The 7 children divide into 4 and 3. Unlike in
           a leaf split, the middle separator moves up and stays in neither half. */
        int left_count = (MaxKeys + 1) / 2;
        Inner* right = new_inner();
        inner->count = left_count;
        for(int i = 0; i < left_count; i++) inner->keys[i] = keys[i];
        for(int i = 0; i <= left_count; i++) inner->children[i] = children[i];
        right->count = MaxKeys - left_count;
        for(int i = 0; i < right->count; i++) right->keys[i] = keys[left_count + 1 + i];
        for(int i = 0; i <= right->count; i++) right->children[i] = children[left_count + 1 + i];
        split->separator = keys[left_count];
        split->right = right;
        return true;
    }

    /* Shifts from the end down so that no entry is overwritten before it is moved. The leaf must
       have a free slot; that is for the caller to make sure of. */
    static void leaf_insert_at(Leaf* leaf, int at, const Key& key, const Value& value) {
        for(int i = leaf->count; i > at; i--) {
            leaf->keys[i] = leaf->keys[i - 1];
            leaf->values[i] = leaf->values[i - 1];
        }
        leaf->keys[at] = key;
        leaf->values[at] = value;
        leaf->count++;
    }
    static void leaf_remove_at(Leaf* leaf, int at) {
        for(int i = at; i < leaf->count - 1; i++) {
            leaf->keys[i] = leaf->keys[i + 1];
            leaf->values[i] = leaf->values[i + 1];
        }
        leaf->count--;
    }
    /* Separator at `at` with `right` as the child after it. */
    static void inner_insert_at(Inner* inner, int at, const Key& separator, Node* right) {
        for(int i = inner->count; i > at; i--) inner->keys[i] = inner->keys[i - 1];
        for(int i = inner->count + 1; i > at + 1; i--) inner->children[i] = inner->children[i - 1];
        inner->keys[at] = separator;
        inner->children[at + 1] = right;
        inner->count++;
    }
    /* Removes separator `at` and the child after it. */
    static void inner_remove_at(Inner* inner, int at) {
        for(int i = at; i < inner->count - 1; i++) inner->keys[i] = inner->keys[i + 1];
        for(int i = at + 1; i < inner->count; i++) inner->children[i] = inner->children[i + 1];
        inner->count--;
    }

    bool erase_from(Node* node, const Key& key) {
        if(node->leaf) {
            Leaf* leaf = static_cast<Leaf*>(node);
            int at = lower_bound(leaf, key);
            if(at >= leaf->count || !equal(leaf->keys[at], key)) return false;
            /* Separators above are left alone even when the erased key equals one. A separator
               need not exist as a key in a leaf; it only has to bound its two neighbours, and it
               still does after a removal. */
            leaf_remove_at(leaf, at);
            return true;
        }
        Inner* inner = static_cast<Inner*>(node);
        int at = child_index(inner, key);
        if(!erase_from(inner->children[at], key)) return false;
        /* Runs as the recursion unwinds. A merge takes a separator from this node and may leave it
           underfull too, which the caller one level up then checks in the same way. */
        if(inner->children[at]->count < kMinKeys) rebalance(inner, at);
        return true;
    }

    /* Child `at` of `parent` has too few keys: borrow from a sibling or merge with one. */
    static void rebalance(Inner* parent, int at) {
        Node* child = parent->children[at];
        Node* left = at > 0 ? parent->children[at - 1] : nullptr;
        Node* right = at < parent->count ? parent->children[at + 1] : nullptr;
        /* Borrowing is tried first because it leaves the parent's count unchanged, while a merge
           removes one of its separators. A sibling with exactly kMinKeys cannot lend without
           becoming underfull itself. */
        if(left && left->count > kMinKeys) {
            borrow_from_left(parent, at, left, child);
        } else if(right && right->count > kMinKeys) {
            borrow_from_right(parent, at, child, right);
        } else if(left) {
            merge(parent, at - 1, left, child);
        } else {
            /* No left sibling means `at` is 0, and a parent with at least one separator then has a
               right sibling. */
            KELO_CONTAINER_ASSERT(right != nullptr);
            merge(parent, at, child, right);
        }
    }

    static void borrow_from_left(Inner* parent, int at, Node* left, Node* child) {
        if(child->leaf) {
            Leaf* l = static_cast<Leaf*>(left);
            Leaf* c = static_cast<Leaf*>(child);
            leaf_insert_at(c, 0, l->keys[l->count - 1], l->values[l->count - 1]);
            l->count--;
            /* The borrowed entry is now the child's smallest key, so it becomes the new lower
               bound. Taking 20 from a left leaf of 5, 10, 20 into a child holding 30 changes the
               separator from 30 to 20. */
            parent->keys[at - 1] = c->keys[0];
        } else {
            Inner* l = static_cast<Inner*>(left);
            Inner* c = static_cast<Inner*>(child);
            for(int i = c->count; i > 0; i--) c->keys[i] = c->keys[i - 1];
            for(int i = c->count + 1; i > 0; i--) c->children[i] = c->children[i - 1];
            /* Inner nodes rotate through the parent: the old separator comes down in front of the
               child's keys, the left node's last child moves across with it, and the left node's
               last key goes up. Copying that key straight across would leave the moved subtree
               with wrong bounds. */
            c->keys[0] = parent->keys[at - 1];
            c->children[0] = l->children[l->count];
            c->count++;
            parent->keys[at - 1] = l->keys[l->count - 1];
            l->count--;
        }
    }

    static void borrow_from_right(Inner* parent, int at, Node* child, Node* right) {
        if(child->leaf) {
            Leaf* c = static_cast<Leaf*>(child);
            Leaf* r = static_cast<Leaf*>(right);
            c->keys[c->count] = r->keys[0];
            c->values[c->count] = r->values[0];
            c->count++;
            leaf_remove_at(r, 0);
            /* Read after the removal, so this is the right leaf's new smallest key, which is the
               first key not in the child. */
            parent->keys[at] = r->keys[0];
        } else {
            Inner* c = static_cast<Inner*>(child);
            Inner* r = static_cast<Inner*>(right);
            /* Mirror of the left rotation. The separator comes down behind the child's last key,
               the right node's first child follows it, and the right node's first key replaces the
               separator. These reads must come before the shifts below overwrite slot 0. */
            c->keys[c->count] = parent->keys[at];
            c->children[c->count + 1] = r->children[0];
            c->count++;
            parent->keys[at] = r->keys[0];
            for(int i = 0; i < r->count - 1; i++) r->keys[i] = r->keys[i + 1];
            for(int i = 0; i < r->count; i++) r->children[i] = r->children[i + 1];
            r->count--;
        }
    }

    /* Moves everything of `right` (child at + 1) into `left` (child at) and frees `right`. */
    static void merge(Inner* parent, int at, Node* left, Node* right) {
        if(left->leaf) {
            Leaf* l = static_cast<Leaf*>(left);
            Leaf* r = static_cast<Leaf*>(right);
            KELO_CONTAINER_ASSERT(l->count + r->count <= MaxKeys);
            for(int i = 0; i < r->count; i++) {
                l->keys[l->count + i] = r->keys[i];
                l->values[l->count + i] = r->values[i];
            }
            l->count += r->count;
            /* Takes the right leaf out of the chain before it is freed. The separator between the
               two leaves is simply dropped, since it was only a copy. */
            l->next = r->next;
        } else {
            Inner* l = static_cast<Inner*>(left);
            Inner* r = static_cast<Inner*>(right);
            KELO_CONTAINER_ASSERT(l->count + 1 + r->count <= MaxKeys);
            /* Inner nodes need the parent's separator between the two groups of children, so it
               comes down into the merged node. It must be read before inner_remove_at shifts the
               parent's keys. */
            l->keys[l->count] = parent->keys[at];
            for(int i = 0; i < r->count; i++) l->keys[l->count + 1 + i] = r->keys[i];
            for(int i = 0; i <= r->count; i++) l->children[l->count + 1 + i] = r->children[i];
            l->count += 1 + r->count;
        }
        inner_remove_at(parent, at);
        free(right);
    }

    void validate_node(Node* node, int depth, int* leaf_depth, const Key* low, const Key* high,
                       size_t* counted, Leaf** previous) {
        if(node != root_) KELO_CONTAINER_ASSERT(node->count >= kMinKeys);
        KELO_CONTAINER_ASSERT(node->count >= 1 && node->count <= MaxKeys);
        for(int i = 0; i + 1 < node->count; i++) KELO_CONTAINER_ASSERT(less(node->keys[i], node->keys[i + 1]));
        for(int i = 0; i < node->count; i++) {
            /* The lower bound is inclusive and the upper one exclusive, matching child_index,
               which sends a key equal to a separator to the right. */
            if(low) KELO_CONTAINER_ASSERT(!less(node->keys[i], *low));
            if(high) KELO_CONTAINER_ASSERT(less(node->keys[i], *high));
        }
        if(node->leaf) {
            if(*leaf_depth < 0) *leaf_depth = depth;
            KELO_CONTAINER_ASSERT(*leaf_depth == depth);
            /* The recursion visits leaves from left to right, so each one must be the chain
               successor of the leaf visited before it. */
            if(*previous) KELO_CONTAINER_ASSERT((*previous)->next == node);
            *previous = static_cast<Leaf*>(node);
            *counted += node->count;
            return;
        }
        Inner* inner = static_cast<Inner*>(node);
        for(int i = 0; i <= inner->count; i++) {
            /* The outermost children inherit the bounds of this node; the others lie between two
               neighbouring separators. */
            const Key* child_low = i == 0 ? low : &inner->keys[i - 1];
            const Key* child_high = i == inner->count ? high : &inner->keys[i];
            validate_node(inner->children[i], depth + 1, leaf_depth, child_low, child_high, counted, previous);
        }
    }

    Node* root_ = nullptr;
    size_t size_ = 0;
};

/* ---- Hash dictionary ---------------------------------------------------------------------- */

/* Keys compared and hashed by value. */
template <typename Key>
struct KeloDictValueTraits {
    static size_t hash(const Key& key) {
        /* The key must convert to an integer. Folding in higher bits spreads keys whose low bits
           are all zero, such as aligned addresses: with 8 buckets, 0x80 and 0x100 would both land
           in bucket 0, but hash to 0x81 and 0x102, buckets 1 and 2. */
        size_t h = (size_t)(uintptr_t)key;
        return h ^ (h >> 7) ^ (h >> 15);
    }
    static bool equal(const Key& a, const Key& b) { return a == b; }
    static Key copy(const Key& key) { return key; }
    static void release(Key) {}
};

/* Texts compared and hashed by content; the dictionary keeps its own copy of each. */
struct KeloDictTextTraits {
    static size_t hash(const char* key) {
        size_t h = 2166136261u; /* FNV-1a */
        /* Reading through unsigned char keeps bytes above 0x7F from being sign-extended into the
           upper bits of the hash. */
        for(const unsigned char* p = (const unsigned char*)key; *p; p++) h = (h ^ *p) * 16777619u;
        return h;
    }
    static bool equal(const char* a, const char* b) { return strcmp(a, b) == 0; }
    static const char* copy(const char* key) {
        size_t size = strlen(key) + 1;
        char* text = static_cast<char*>(malloc(size));
        KELO_CONTAINER_ASSERT(text != nullptr);
        memcpy(text, key, size);
        return text;
    }
    static void release(const char* key) { free(const_cast<char*>(key)); }
};

template <typename Key, typename Value, typename Traits = KeloDictValueTraits<Key>>
class KeloDict {
    static_assert(std::is_trivially_copyable_v<Key> && std::is_trivially_copyable_v<Value>);
    /* Each entry is its own allocation and is only relinked when the table grows, which is what
       keeps value addresses stable. */
    struct Entry {
        Entry* next;
        Key key;
        Value value;
    };

public:
    KeloDict() = default;
    KeloDict(const KeloDict&) = delete;
    KeloDict& operator=(const KeloDict&) = delete;
    ~KeloDict() { clear(); }

    size_t size() const { return size_; }

    Value* find(const Key& key) {
        /* Besides being quick, this avoids a modulo by a bucket count of zero before the first
           insertion. */
        if(!buckets_) return nullptr;
        for(Entry* e = buckets_[Traits::hash(key) % bucket_count_]; e; e = e->next) {
            if(Traits::equal(e->key, key)) return &e->value;
        }
        return nullptr;
    }

    /* The value of `key`, entered (zero-filled, with a copy of the key) when missing. The
     * address stays valid until the key is erased: entries never move. */
    Value* get_or_insert(const Key& key) {
        Value* found = find(key);
        if(found) return found;
        /* Keeps the average at no more than two entries per bucket: the first insertion creates 8
           buckets, the 17th entry raises them to 16. It must come before the bucket index is
           computed, because growing changes the modulus. */
        if(size_ + 1 > bucket_count_ * 2) grow();
        Entry* e = static_cast<Entry*>(calloc(1, sizeof(Entry)));
        KELO_CONTAINER_ASSERT(e != nullptr);
        e->key = Traits::copy(key);
        size_t b = Traits::hash(key) % bucket_count_;
        e->next = buckets_[b];
        buckets_[b] = e;
        size_++;
        return &e->value;
    }

    /* Calls fn(key, value) for every entry, in no particular order. The dictionary must not
     * change during the walk. */
    template <typename Fn>
    void for_each(Fn fn) {
        for(size_t b = 0; b < bucket_count_; b++) {
            for(Entry* e = buckets_[b]; e; e = e->next) fn(e->key, e->value);
        }
    }

    bool erase(const Key& key) {
        if(!buckets_) return false;
        /* `link` points at the pointer that leads to the entry, either the bucket head or the
           previous entry's `next`, so unlinking needs no special case for the first entry. */
        for(Entry** link = &buckets_[Traits::hash(key) % bucket_count_]; *link; link = &(*link)->next) {
            if(Traits::equal((*link)->key, key)) {
                Entry* e = *link;
                *link = e->next;
                Traits::release(e->key);
                free(e);
                size_--;
                return true;
            }
        }
        return false;
    }

    /* Releases the key copies, the entries and the table. Everything returns to the initial state,
       so the dictionary can be used again afterwards. */
    void clear() {
        for(size_t b = 0; b < bucket_count_; b++) {
            for(Entry* e = buckets_[b]; e;) {
                Entry* next = e->next;
                Traits::release(e->key);
                free(e);
                e = next;
            }
        }
        free(buckets_);
        buckets_ = nullptr;
        bucket_count_ = 0;
        size_ = 0;
    }

private:
    void grow() {
        size_t count = bucket_count_ ? bucket_count_ * 2 : 8;
        Entry** buckets = static_cast<Entry**>(calloc(count, sizeof(Entry*)));
        KELO_CONTAINER_ASSERT(buckets != nullptr);
        for(size_t b = 0; b < bucket_count_; b++) {
            for(Entry* e = buckets_[b]; e;) {
                Entry* next = e->next;
                /* The index has to be recomputed for the new bucket count. Entries are pushed at
                   the head of their new chain, so `next` is saved first and the order within a
                   chain may change. */
                size_t nb = Traits::hash(e->key) % count;
                e->next = buckets[nb];
                buckets[nb] = e;
                e = next;
            }
        }
        free(buckets_);
        buckets_ = buckets;
        bucket_count_ = count;
    }

    Entry** buckets_ = nullptr;
    size_t bucket_count_ = 0;
    size_t size_ = 0;
};

/* ---- Growable array ----------------------------------------------------------------------- */

template <typename T>
class KeloArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    KeloArray() = default;
    KeloArray(const KeloArray&) = delete;
    KeloArray& operator=(const KeloArray&) = delete;
    ~KeloArray() { free(data_); }

    size_t size() const { return size_; }
    /* The reference points into the array's buffer, so it stops being usable once a push_back has
       to enlarge it. */
    T& at(size_t index) {
        KELO_CONTAINER_ASSERT(index < size_);
        return data_[index];
    }
    void push_back(const T& value) {
        /* Capacity goes 8, 16, 32 and so on: the ninth element allocates 16 slots and copies the
           first 8. The old buffer is freed only after the copy. */
        if(size_ == capacity_) {
            size_t capacity = capacity_ ? capacity_ * 2 : 8;
            T* data = static_cast<T*>(calloc(capacity, sizeof(T)));
            KELO_CONTAINER_ASSERT(data != nullptr);
            if(size_) memcpy(static_cast<void*>(data), data_, size_ * sizeof(T));
            free(data_);
            data_ = data;
            capacity_ = capacity;
        }
        data_[size_++] = value;
    }
    /* Keeps the order of the others. */
    void erase_at(size_t index) {
        KELO_CONTAINER_ASSERT(index < size_);
        memmove(static_cast<void*>(&data_[index]), &data_[index + 1], (size_ - index - 1) * sizeof(T));
        size_--;
    }
    /* Keeps the buffer and its capacity for reuse; only the destructor frees it. */
    void clear() { size_ = 0; }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

/* ---- Intrusive list ----------------------------------------------------------------------- */

template <typename T>
struct KeloListLink {
    T* prev;
    T* next;
    /* Tells an element that is alone in its list from one in no list, since both have null `prev`
       and `next`. The link must start zeroed, because inserting asserts that this is false. */
    bool linked;
};

/* The list neither allocates nor owns its elements and has no destructor, so an element must stay
   alive for as long as it is linked. An element can be in several lists at once if it embeds a
   separate link for each. */
template <typename T, KeloListLink<T> T::*Link>
class KeloList {
public:
    bool empty() const { return head_ == nullptr; }
    T* front() const { return head_; }
    T* back() const { return tail_; }
    static T* next(T* element) { return (element->*Link).next; }
    static T* prev(T* element) { return (element->*Link).prev; }
    /* Says that the element is in some list using this link, not which one. */
    static bool is_linked(const T* element) { return (element->*Link).linked; }

    void push_back(T* element) { insert_after(tail_, element); }
    void push_front(T* element) { insert_after(nullptr, element); }

    /* After `position`, or at the front when `position` is NULL. */
    void insert_after(T* position, T* element) {
        KeloListLink<T>& link = element->*Link;
        KELO_CONTAINER_ASSERT(!link.linked);
        link.prev = position;
        /* The successor is read before the position or head pointer is redirected to the new
           element. With no position the old head is the successor, and with an empty list it is
           null, so the element becomes both head and tail. */
        link.next = position ? (position->*Link).next : head_;
        if(link.next) {
            (link.next->*Link).prev = element;
        } else {
            tail_ = element;
        }
        if(position) {
            (position->*Link).next = element;
        } else {
            head_ = element;
        }
        link.linked = true;
    }

    void remove(T* element) {
        KeloListLink<T>& link = element->*Link;
        /* Catches a double removal. The head and tail checks below also catch removal through the
           wrong list, but only when the element is at an end of its own list. */
        KELO_CONTAINER_ASSERT(link.linked);
        if(link.prev) {
            (link.prev->*Link).next = link.next;
        } else {
            KELO_CONTAINER_ASSERT(head_ == element);
            head_ = link.next;
        }
        if(link.next) {
            (link.next->*Link).prev = link.prev;
        } else {
            KELO_CONTAINER_ASSERT(tail_ == element);
            tail_ = link.prev;
        }
        /* Clears the neighbours and the flag so that the element can be inserted again. A loop
           that removes while walking must therefore fetch the next element before calling this. */
        link = {};
    }

    T* pop_front() {
        T* element = head_;
        if(element) remove(element);
        return element;
    }

private:
    T* head_ = nullptr;
    T* tail_ = nullptr;
};
