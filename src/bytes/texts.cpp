// The binding's words for what the core reports.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "texts.hpp"

#include "padding.hpp"

namespace zaq {

// Must run with a Python thread state attached, since it sets the exception. Each case returns
// once its text is set.
void raise_out_too_small(const OutTooSmall& e) noexcept {
    switch (e.check) {
        case OutCheck::ciphertext:
            PyErr_Format(PyExc_ValueError,
                         "encrypt_into() needs ciphertext_length(%zu) = %zu bytes in 'out', it holds %zu",
                         e.input, e.needed, e.held);
            return;
        case OutCheck::message:
            // The arguments follow the text's order, so needed and held come before the input
            // length, unlike the case above.
            PyErr_Format(PyExc_ValueError,
                         "decrypt_into() needs %zu bytes in 'out', it holds %zu "
                         "(max_plaintext_length(%zu) = %zu bytes always suffice)",
                         e.needed, e.held, e.input, max_message_length(e.input));
            return;
        case OutCheck::stream_update:
            // No input length here: what an update writes also depends on bytes the stream already
            // holds.
            PyErr_Format(PyExc_ValueError, "update_into() needs %zu bytes in 'out', it holds %zu", e.needed,
                         e.held);
            return;
        case OutCheck::stream_final:
            PyErr_Format(PyExc_ValueError, "finalize() needs %zu bytes in 'out', it holds %zu", e.needed,
                         e.held);
            return;
    }
    // Reached only by a check value without a case above, so a ValueError is set even then.
    PyErr_SetString(PyExc_ValueError, e.what());
}

}  // namespace zaq
