// Data preparation and model set-up, lines 61 to 68: the scaler, the tensor,
// the data set, the loader, the network, the optimiser and the loss.
#include "runtime/globals.hpp"
#include "train/phases.hpp"

namespace kv::train {

// Later steps build on what earlier ones bound: scaler, tensor, data set, loader. A failure
// returns at once, and what is already bound stays in l until its destructor releases it.
int prepare(Locals& l, int& line) {
    // 61  mms = MinMaxScaler()
    {
        Ref MinMaxScaler = global(S.MinMaxScaler);
        if (!MinMaxScaler) { line = 61; return -1; }
        l.mms = call(MinMaxScaler.get());
        if (!l.mms) { line = 61; return -1; }
    }
    // 62  input_x = torch.from_numpy(mms.fit_transform(train_data))
    {
        Ref from_numpy = global_attr(S.torch, S.from_numpy);
        if (!from_numpy) { line = 62; return -1; }
        // Fitting stores each column's minimum and maximum in mms, which evaluate needs to undo
        // the scaling and record copies out; a column 10, 20, 30 becomes 0, 0.5, 1.
        Ref scaled = call_method(l.mms.get(), S.fit_transform, l.train_data);
        if (!scaled) { line = 62; return -1; }
        // The tensor shares the array's memory and keeps it alive, so scaled may go at the end of
        // the block.
        l.input_x = call(from_numpy.get(), scaled.get());
        if (!l.input_x) { line = 62; return -1; }
    }
    // 63  dataset = Data.TensorDataset(input_x, input_x)
    {
        Ref TensorDataset = global_attr(S.Data, S.TensorDataset);
        if (!TensorDataset) { line = 63; return -1; }
        // The same tensor is input and target, so a batch unpacks into x and y with equal
        // contents.
        l.dataset = call(TensorDataset.get(), l.input_x.get(), l.input_x.get());
        if (!l.dataset) { line = 63; return -1; }
    }
    // 64  train_set = Data.DataLoader(dataset=dataset, batch_size=batch_size, shuffle=True)
    {
        Ref DataLoader = global_attr(S.Data, S.DataLoader);
        if (!DataLoader) { line = 64; return -1; }
        // The last batch may be smaller: 150 rows with batch_size 64 give 64, 64 and 22.
        Ref kw = dict_of(S.dataset, l.dataset.get(), S.batch_size, l.batch_size, S.shuffle, Py_True);
        if (!kw) { line = 64; return -1; }
        l.train_set = call_kw(DataLoader.get(), S.empty_tuple, kw.get());
        if (!l.train_set) { line = 64; return -1; }
    }
    // 66  autoencoder = AutoEncoder(layer)
    {
        Ref AutoEncoder = global(S.AutoEncoder);
        if (!AutoEncoder) { line = 66; return -1; }
        l.autoencoder = call(AutoEncoder.get(), l.layer);
        if (!l.autoencoder) { line = 66; return -1; }
    }
    // 67  optimizer = torch.optim.Adam(autoencoder.parameters())
    {
        Ref optim = global_attr(S.torch, S.optim);
        if (!optim) { line = 67; return -1; }
        Ref Adam = getattr(optim.get(), S.Adam);
        if (!Adam) { line = 67; return -1; }
        // Adam reads this iterator to its end, so export_params has to ask for a new one. The
        // optimiser updates these same parameter objects in place, which is how the network gets
        // trained.
        Ref parameters = call_method(l.autoencoder.get(), S.parameters);
        if (!parameters) { line = 67; return -1; }
        l.optimizer = call(Adam.get(), parameters.get());
        if (!l.optimizer) { line = 67; return -1; }
    }
    // 68  loss_func = nn.MSELoss()
    {
        Ref MSELoss = global_attr(S.nn, S.MSELoss);
        if (!MSELoss) { line = 68; return -1; }
        l.loss_func = call(MSELoss.get());
        if (!l.loss_func) { line = 68; return -1; }
    }
    return 0;
}

}  // namespace kv::train
