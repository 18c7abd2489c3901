/*
 * Steps one frame outward by call-frame information. step_out looks up the row for the frame's pc,
 * computes the CFA from a register plus offset or from an expression, then applies each tracked
 * column's rule to build the caller's registers. All helpers map DWARF columns to slots through
 * the same tracked_columns and read memory only inside the given stack range. `frame` and
 * `return_address_signed` change only when the step succeeds; every failure leaves them as they
 * were.
 */
#include "frame_tables/frame_step.h"

#include <cstring>

namespace frame_tables {

namespace {

bool value_of(const register_file& registers, const tracked_columns& columns,
              std::uint64_t column, std::uintptr_t& value) {
    // A column that the machine does not track gives slot == count, so it reads as unknown, just
    // like a tracked register whose value was lost.
    const std::size_t slot = slot_of(columns, column);
    if (slot == columns.count || !registers.known[slot]) return false;
    value = registers.value[slot];
    return true;
}

bool read_stack_word(byte_range stack, std::uintptr_t at, std::uintptr_t& value) {
    // The word must lie wholly inside the stack and be naturally aligned, so an address produced
    // by a stray rule fails instead of being read.
    if (!stack.holds(at, sizeof value) || at % alignof(std::uintptr_t) != 0) return false;
    std::memcpy(&value, reinterpret_cast<const void*>(at), sizeof value);
    return true;
}

byte_range expression_bytes(const byte_range& frames, std::int64_t start, std::uint64_t length) {
    // Rules reuse their fields here: the offset is the expression's start within the frames
    // section and `other` (or `cfa_register`) is its length. A negative start or an overrun gives
    // {0, 0}, and callers treat an end of 0 as failure.
    const std::uintptr_t begin = frames.begin + static_cast<std::uintptr_t>(start);
    if (start < 0 || !frames.holds(begin, static_cast<std::size_t>(length))) return {0, 0};
    return {begin, begin + static_cast<std::uintptr_t>(length)};
}

// The register's value in the caller: known or not.
bool apply_rule(const register_rule& rule, std::size_t slot, const register_file& callee,
                const tracked_columns& columns, std::uintptr_t cfa, byte_range stack,
                const byte_range& frames, std::uintptr_t& value) {
    // The offset is sign-extended through intptr_t. For example, a CFA of 0x7ffc1000 with offset
    // -16 gives 0x7ffc0ff0, the slot that an offset rule reads and that a val_offset rule yields
    // as the value itself.
    const auto at = cfa + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(rule.offset));
    const expression_registers registers{callee.value, callee.known, &columns};
    const byte_range expression = expression_bytes(frames, rule.offset, rule.other);
    std::uintptr_t address = 0;
    switch (rule.kind) {
        case rule_kind::expression:
            // An expression rule yields the address of the saved word, while a val_expression rule
            // yields the value directly. Both get the CFA, which the CFA's own expression cannot
            // have yet.
            return expression.end != 0 &&
                   evaluate_expression(expression, registers, stack, true, cfa, address) &&
                   read_stack_word(stack, address, value);
        case rule_kind::val_expression:
            return expression.end != 0 &&
                   evaluate_expression(expression, registers, stack, true, cfa, value);
        case rule_kind::same_value:
            value = callee.value[slot];
            return callee.known[slot];
        case rule_kind::offset: return read_stack_word(stack, at, value);
        case rule_kind::val_offset: value = at; return true;
        case rule_kind::in_register: return value_of(callee, columns, rule.other, value);
        case rule_kind::undefined: break;
    }
    return false;
}

bool cfa_of(const frame_rules& rules, const register_file& registers,
            const tracked_columns& columns, byte_range stack, const byte_range& frames,
            std::uintptr_t& cfa) {
    if (rules.cfa == cfa_kind::expression) {
        const byte_range expression = expression_bytes(frames, rules.cfa_offset, rules.cfa_register);
        return expression.end != 0 &&
               evaluate_expression(expression, {registers.value, registers.known, &columns}, stack,
                                   false, 0, cfa);
    }
    std::uintptr_t base = 0;
    if (rules.cfa != cfa_kind::register_offset ||
        !value_of(registers, columns, rules.cfa_register, base)) {
        return false;
    }
    // For example, rsp = 0x1000 with offset 16 gives a CFA of 0x1010. Any CFA kind other than a
    // register with an offset, or an unknown base register, fails.
    cfa = base + static_cast<std::uintptr_t>(rules.cfa_offset);
    return true;
}

}  // namespace

step_end step_out(const eh_tables& tables, const machine_description& machine, byte_range stack,
                  frame_registers& frame, bool& return_address_signed) {
    const tracked_columns& columns = machine.columns;
    frame_rules rules;
    // A return address can lie just past a call that never returns. Subtracting 1 keeps the lookup
    // inside the calling function's row.
    const std::uintptr_t looked_up = frame.pc - (frame.pc_is_return_address ? 1 : 0);
    if (rules_at(tables, columns, looked_up, rules) != lookup::found) return step_end::untrusted;

    const std::size_t return_slot = slot_of(columns, rules.return_address_column);
    const rule_kind return_rule = rules.rule[return_slot].kind;
    // An undefined return-address column marks the outermost frame before any register is read.
    if (return_rule == rule_kind::undefined) return step_end::outermost;

    std::uintptr_t stack_pointer = 0;
    std::uintptr_t cfa = 0;
    if (!value_of(frame.registers, columns, machine.stack_pointer, stack_pointer) ||
        !cfa_of(rules, frame.registers, columns, stack, tables.frames, cfa)) {
        return step_end::untrusted;
    }
    // Callers' frames lie above: a CFA at or below this frame's stack pointer, or outside the
    // stack, cannot be a caller's.
    if (cfa <= stack_pointer || !stack.holds(cfa, 0)) return step_end::untrusted;

    register_file caller{};
    for (std::size_t slot = 0; slot < columns.count; ++slot) {
        // A register that cannot be recovered is lost, which ends the walk only if a later
        // rule needs it; the return address is needed now.
        caller.known[slot] = apply_rule(rules.rule[slot], slot, frame.registers, columns, cfa,
                                        stack, tables.frames, caller.value[slot]);
    }
    const std::size_t sp_slot = slot_of(columns, machine.stack_pointer);
    if (rules.rule[sp_slot].kind == rule_kind::same_value) {
        // Unless the frame saved it, the caller's stack pointer is the CFA, less the area the
        // ABI keeps above it.
        caller.value[sp_slot] = cfa - machine.cfa_above_stack_pointer;
        caller.known[sp_slot] = true;
    }
    if (!caller.known[return_slot]) return step_end::untrusted;
    // A recovered return address of 0 also ends the walk normally.
    if (caller.value[return_slot] == 0) return step_end::outermost;

    frame.registers = caller;
    frame.pc = caller.value[return_slot];
    // In a signal frame the caller's pc is the interrupted instruction itself, so its row must be
    // looked up without subtracting 1.
    frame.pc_is_return_address = !rules.signal_frame;
    frame.cfa = cfa;
    return_address_signed = rules.return_address_signed;
    return step_end::stepped;
}

}  // namespace frame_tables
