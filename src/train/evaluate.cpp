// Evaluation of the trained model, lines 100 to 104: one forward pass over the
// whole normalised matrix, the SPE limit, R² and the reconstruction error.
#include "runtime/globals.hpp"
#include "train/phases.hpp"
#include "train/unpack.hpp"

namespace kv::train {

// Needs the scaler, tensor and network left in l by the earlier phases. The output_y of the first
// step feeds the three measures after it, and spe, r2 and error_data stay in l for record.
int evaluate(Locals& l, int& line) {
    // 100  _, output_y = autoencoder(Variable(input_x).float())
    {
        Ref Variable = global(S.Variable);
        if (!Variable) { line = 100; return -1; }
        Ref v = call(Variable.get(), l.input_x.get());
        if (!v) { line = 100; return -1; }
        // from_numpy kept the element type of the scaled array, so a float64 matrix becomes
        // float32 here, as variable_float does for each training batch.
        Ref x = call_method(v.get(), S.float_);
        if (!x) { line = 100; return -1; }
        Ref pair = call(l.autoencoder.get(), x.get());
        if (!pair) { line = 100; return -1; }
        if (unpack_pair(pair.get(), l.underscore, l.output_y) < 0) { line = 100; return -1; }
    }
    // 101  rmse = RMSELoss()
    {
        Ref RMSELoss = global(S.RMSELoss);
        if (!RMSELoss) { line = 101; return -1; }
        l.rmse = call(RMSELoss.get());
        if (!l.rmse) { line = 101; return -1; }
    }
    // 102  spe = 3 * rmse(input_x.float(), output_y)
    {
        Ref y_true = call_method(l.input_x.get(), S.float_);
        if (!y_true) { line = 102; return -1; }
        Ref r = call(l.rmse.get(), y_true.get(), l.output_y.get());
        if (!r) { line = 102; return -1; }
        // The product has whatever type r yields, not necessarily a plain float; 0.02 gives a
        // limit of 0.06.
        l.spe = Ref::steal(PyNumber_Multiply(S.int_3, r.get()));
        if (!l.spe) { line = 102; return -1; }
    }
    // 103  r2 = r2_score(input_x.data.numpy(), output_y.data.numpy())
    {
        Ref r2_score = global(S.r2_score);
        if (!r2_score) { line = 103; return -1; }
        Ref y_true = numpy_of(l.input_x.get());
        if (!y_true) { line = 103; return -1; }
        // output_y may still require gradients, and numpy() refuses such a tensor; going through
        // data avoids that.
        Ref y_pred = numpy_of(l.output_y.get());
        if (!y_pred) { line = 103; return -1; }
        // r2_score divides by the spread of its first argument, so swapping the two would change
        // the score.
        l.r2 = call(r2_score.get(), y_true.get(), y_pred.get());
        if (!l.r2) { line = 103; return -1; }
    }
    // 104  error_data = train_data - mms.inverse_transform(output_y.data.numpy())
    {
        Ref inverse_transform = getattr(l.mms.get(), S.inverse_transform);
        if (!inverse_transform) { line = 104; return -1; }
        Ref scaled = numpy_of(l.output_y.get());
        if (!scaled) { line = 104; return -1; }
        Ref reconstruction = call(inverse_transform.get(), scaled.get());
        if (!reconstruction) { line = 104; return -1; }
        // With the scaling undone, the error is in the units of train_data: 10 against a
        // reconstruction of 9.5 leaves 0.5.
        l.error_data = Ref::steal(PyNumber_Subtract(l.train_data, reconstruction.get()));
        if (!l.error_data) { line = 104; return -1; }
    }
    return 0;
}

}  // namespace kv::train
