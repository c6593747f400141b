// The few functions of DuckDB's public C API that the sidecar calls,
// declared from the library's documented interface (the prebuilt library
// ships without its header). Layouts are those of the stable C API.
#ifndef VEMRA_TOOLS_VEMRA_DATA_DUCKDB_DUCKDB_CAPI_H_
#define VEMRA_TOOLS_VEMRA_DATA_DUCKDB_DUCKDB_CAPI_H_

#include <cstdint>

extern "C" {

typedef uint64_t idx_t;
typedef enum duckdb_state { DuckDBSuccess = 0, DuckDBError = 1 } duckdb_state;

typedef struct _duckdb_database {
  void* internal_ptr;
} * duckdb_database;
typedef struct _duckdb_connection {
  void* internal_ptr;
} * duckdb_connection;
typedef struct _duckdb_config {
  void* internal_ptr;
} * duckdb_config;
typedef struct _duckdb_prepared_statement {
  void* internal_ptr;
} * duckdb_prepared_statement;
typedef struct _duckdb_data_chunk {
  void* internal_ptr;
} * duckdb_data_chunk;
typedef struct _duckdb_vector {
  void* internal_ptr;
} * duckdb_vector;

// A query result, filled in by the library; only read through the calls
// below. The leading members are the deprecated direct-access fields.
typedef struct {
  idx_t deprecated_column_count;
  idx_t deprecated_row_count;
  idx_t deprecated_rows_changed;
  void* deprecated_columns;
  char* deprecated_error_message;
  void* internal_data;
} duckdb_result;

// A VARCHAR element of a vector: 16 bytes, inlined up to 12 bytes.
typedef struct {
  union {
    struct {
      uint32_t length;
      char prefix[4];
      char* ptr;
    } pointer;
    struct {
      uint32_t length;
      char inlined[12];
    } inlined;
  } value;
} duckdb_string_t;

const char* duckdb_library_version(void);

duckdb_state duckdb_create_config(duckdb_config* out_config);
duckdb_state duckdb_set_config(duckdb_config config, const char* name, const char* option);
void duckdb_destroy_config(duckdb_config* config);
duckdb_state duckdb_open_ext(const char* path, duckdb_database* out_database, duckdb_config config,
                             char** out_error);
void duckdb_close(duckdb_database* database);
duckdb_state duckdb_connect(duckdb_database database, duckdb_connection* out_connection);
void duckdb_disconnect(duckdb_connection* connection);
void duckdb_free(void* ptr);

duckdb_state duckdb_query(duckdb_connection connection, const char* query, duckdb_result* out_result);
duckdb_state duckdb_prepare(duckdb_connection connection, const char* query,
                            duckdb_prepared_statement* out_prepared_statement);
const char* duckdb_prepare_error(duckdb_prepared_statement prepared_statement);
duckdb_state duckdb_bind_varchar(duckdb_prepared_statement prepared_statement, idx_t param_idx, const char* val);
duckdb_state duckdb_execute_prepared_streaming(duckdb_prepared_statement prepared_statement,
                                               duckdb_result* out_result);
void duckdb_destroy_prepare(duckdb_prepared_statement* prepared_statement);

const char* duckdb_result_error(duckdb_result* result);
void duckdb_destroy_result(duckdb_result* result);
idx_t duckdb_column_count(duckdb_result* result);
const char* duckdb_column_name(duckdb_result* result, idx_t col);

duckdb_data_chunk duckdb_fetch_chunk(duckdb_result result);
idx_t duckdb_data_chunk_get_size(duckdb_data_chunk chunk);
duckdb_vector duckdb_data_chunk_get_vector(duckdb_data_chunk chunk, idx_t col_idx);
void duckdb_destroy_data_chunk(duckdb_data_chunk* chunk);
void* duckdb_vector_get_data(duckdb_vector vector);
uint64_t* duckdb_vector_get_validity(duckdb_vector vector);
bool duckdb_validity_row_is_valid(uint64_t* validity, idx_t row);

}  // extern "C"

#endif  // VEMRA_TOOLS_VEMRA_DATA_DUCKDB_DUCKDB_CAPI_H_
