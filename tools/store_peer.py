#!/usr/bin/env python3
"""The store's project read and save as a plain Python sqlite3 program would make them.

Runs on the database that store_bench builds (store_bench starts it and compares): get_project
opens a connection, reads the project row, lists the project's atom ids, and loads every atom on
a connection of its own (its row, task metadata, template, parameter sets and data examples) as
dict rows; save_project writes the document it read back in one transaction with the same
statements as the store (project row, atoms, task metadata, workflows, links).

Usage: store_peer.py DATABASE PROJECT_ID
Prints: "get_project <seconds>" and "save_project <seconds>".
"""

import json
import sqlite3
import sys
import time


def dict_factory(cursor, row):
    return {column[0]: row[index] for index, column in enumerate(cursor.description)}


def connect(path):
    connection = sqlite3.connect(path, timeout=5.0)
    connection.row_factory = dict_factory
    return connection


def optional_map(text):
    return json.loads(text) if text else {}


def get_atom(path, atom_id):
    connection = connect(path)
    try:
        cursor = connection.cursor()
        cursor.execute("SELECT * FROM atoms WHERE atom_id = ?", (atom_id,))
        row = cursor.fetchone()
        if row is None:
            return None
        atom = {key: row[key] for key in ("atom_id", "provider", "file_path", "line_number", "detector", "model")}
        atom["id"] = atom.pop("atom_id")
        cursor.execute("SELECT * FROM atom_metadata WHERE atom_id = ?", (atom_id,))
        metadata = cursor.fetchone()
        if metadata is not None:
            atom["atom_metadata"] = metadata
        cursor.execute("SELECT * FROM atom_templates WHERE atom_id = ?", (atom_id,))
        template = cursor.fetchone()
        if template is not None:
            atom["template"] = {key: template[key] for key in ("template", "version", "created_at")}
            cursor.execute(
                "SELECT * FROM template_params WHERE template_id = ? ORDER BY created_at DESC", (atom_id,))
            atom["template_params"] = [
                {"id": row["id"], "parameters": json.loads(row["parameters"]), "created_at": row["created_at"],
                 "metadata": optional_map(row["metadata"])}
                for row in cursor.fetchall()]
        cursor.execute("SELECT * FROM atom_data WHERE atom_id = ? ORDER BY created_at DESC", (atom_id,))
        atom["data"] = [
            {"id": row["id"], "input_data": json.loads(row["input_data"]),
             "output_data": json.loads(row["output_data"]), "created_at": row["created_at"],
             "metadata": optional_map(row["metadata"])}
            for row in cursor.fetchall()]
        return atom
    finally:
        connection.close()


def get_project(path, project_id):
    connection = connect(path)
    try:
        cursor = connection.cursor()
        cursor.execute("SELECT * FROM projects WHERE id = ?", (project_id,))
        row = cursor.fetchone()
        if row is None:
            return None
        document = json.loads(row["data"])
        document["db_id"] = row["id"]
        cursor.execute("SELECT atom_id FROM atoms WHERE project_id = ?", (project_id,))
        atoms = []
        for atom_row in cursor.fetchall():
            atom = get_atom(path, atom_row["atom_id"])
            if atom is not None:
                atoms.append(atom)
        document["atoms"] = atoms
        return document
    finally:
        connection.close()


def save_project(path, document):
    connection = connect(path)
    try:
        cursor = connection.cursor()
        repo_path = document["repo_path"]
        name = repo_path.rsplit("/", 1)[-1]
        text = json.dumps(document)
        cursor.execute("SELECT id FROM projects WHERE path = ?", (repo_path,))
        row = cursor.fetchone()
        if row:
            project_id = row["id"]
            cursor.execute("UPDATE projects SET name = ?, timestamp = ?, data = ? WHERE id = ?",
                           (name, document["timestamp"], text, project_id))
            cursor.execute("DELETE FROM workflows WHERE project_id = ?", (project_id,))
        else:
            cursor.execute("INSERT INTO projects (name, path, timestamp, data) VALUES (?, ?, ?, ?)",
                           (name, repo_path, document["timestamp"], text))
            project_id = cursor.lastrowid
        for atom in document.get("atoms", []):
            fields = (project_id, atom["provider"], atom["file_path"], atom["line_number"],
                      atom.get("model", "unknown"), atom.get("detector", "unknown"))
            cursor.execute("SELECT atom_id FROM atoms WHERE atom_id = ?", (atom["id"],))
            if cursor.fetchone():
                cursor.execute("UPDATE atoms SET project_id = ?, provider = ?, file_path = ?, line_number = ?, "
                               "model = ?, detector = ? WHERE atom_id = ?", fields + (atom["id"],))
            else:
                cursor.execute("INSERT INTO atoms (atom_id, project_id, provider, file_path, line_number, model, "
                               "detector) VALUES (?, ?, ?, ?, ?, ?, ?)", (atom["id"],) + fields)
            metadata = atom.get("atom_metadata")
            if metadata:
                values = tuple(metadata.get(key) for key in
                               ("task_type", "input_format", "output_format", "domain", "style"))
                values += (metadata.get("target_samples", 100), time.time())
                cursor.execute("SELECT atom_id FROM atom_metadata WHERE atom_id = ?", (atom["id"],))
                if cursor.fetchone():
                    cursor.execute("UPDATE atom_metadata SET task_type = ?, input_format = ?, output_format = ?, "
                                   "domain = ?, style = ?, target_samples = ?, created_at = ? WHERE atom_id = ?",
                                   values + (atom["id"],))
                else:
                    cursor.execute("INSERT INTO atom_metadata (atom_id, task_type, input_format, output_format, "
                                   "domain, style, target_samples, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                   (atom["id"],) + values)
        workflow_ids = {}
        for workflow in document.get("workflows", []):
            cursor.execute("INSERT INTO workflows (project_id, name, type, description) VALUES (?, ?, ?, ?)",
                           (project_id, workflow["name"], workflow["type"], workflow.get("description", "")))
            workflow_ids[workflow["name"]] = cursor.lastrowid
        sequence_num = 0
        for workflow_name, atom_id in document.get("graph", {}).get("edges", {}).get("workflow_to_atom", []):
            if workflow_name not in workflow_ids:
                continue
            cursor.execute("SELECT atom_id FROM atoms WHERE atom_id = ?", (atom_id,))
            if not cursor.fetchone():
                continue
            cursor.execute("INSERT INTO workflow_atoms (workflow_id, atom_id, sequence_num) VALUES (?, ?, ?)",
                           (workflow_ids[workflow_name], atom_id, sequence_num))
            sequence_num += 1
        connection.commit()
        return project_id
    finally:
        connection.close()


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: store_peer.py DATABASE PROJECT_ID")
    path, project_id = sys.argv[1], int(sys.argv[2])
    started = time.perf_counter()
    document = get_project(path, project_id)
    print("get_project %.3f" % (time.perf_counter() - started))
    if document is None:
        sys.exit("project %d not found" % project_id)
    started = time.perf_counter()
    save_project(path, document)
    print("save_project %.3f" % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
