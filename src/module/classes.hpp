#pragma once

namespace kv {

// Creates AutoEncoder (line 20) and RMSELoss (line 39) through the metaclass of
// nn.Module, each with its methods, and binds them in the namespace; then the
// module-level functions (ae_train, line 51). On failure sets line to the
// failing step's line.
int create_classes(int& line);
int create_functions(int& line);

}  // namespace kv
