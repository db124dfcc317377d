#pragma once

namespace kv {

// Creates AutoEncoder (line 20) and RMSELoss (line 39) through the metaclass of
// nn.Module and binds them in the namespace; then ae_train (line 51). On
// failure sets line to the failing step's line.
int create_classes(int& line);
int create_ae_train(int& line);

}  // namespace kv
