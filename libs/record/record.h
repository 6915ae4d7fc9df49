#pragma once

// Run-time type information for the cloud client's records. The language has
// no reflection, so every record type carries a table of its fields and their
// wire attributes, and generic walkers (codecs, validation, text form, paths)
// work over that table instead of per-record code.
namespace record {

// The description of one record type: its name, record descriptor and data
// fields in declaration order.
class Type;

// Every record of the cloud client (operation inputs and outputs, and the
// records they nest) derives from this; requests hold their parameters and
// results through it.
class Record {
 public:
  virtual ~Record() = default;
  virtual const Type& type() const = 0;
};

}  // namespace record
